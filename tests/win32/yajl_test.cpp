// yajl as built for Windows from Debian's source package.
#include <gtest/gtest.h>
#include <yajl/yajl_tree.h>

#include <cstring>

namespace {

TEST(Yajl, ParsesADocumentAndFindsValuesByPath) {
  // On failure the parser writes its message here; the assertion below prints it.
  char error[1024] = {};
  yajl_val root = yajl_tree_parse(R"({"name": "zp", "limits": {"cpu": [1, 2, 3], "on": true}})",
                                  error, sizeof error);
  ASSERT_NE(root, nullptr) << error;

  // Paths are null-terminated key lists; yajl_tree_get returns null when a key is missing or the
  // value has another type.
  const char* name_path[] = {"name", nullptr};
  yajl_val name = yajl_tree_get(root, name_path, yajl_t_string);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(YAJL_GET_STRING(name), "zp");

  const char* cpu_path[] = {"limits", "cpu", nullptr};
  yajl_val cpu = yajl_tree_get(root, cpu_path, yajl_t_array);
  ASSERT_NE(cpu, nullptr);
  ASSERT_EQ(YAJL_GET_ARRAY(cpu)->len, 3u);
  // values[2] is the third element of [1, 2, 3], so 3.
  EXPECT_EQ(YAJL_GET_INTEGER(YAJL_GET_ARRAY(cpu)->values[2]), 3);

  const char* on_path[] = {"limits", "on", nullptr};
  EXPECT_TRUE(YAJL_IS_TRUE(yajl_tree_get(root, on_path, yajl_t_true)));
  yajl_tree_free(root);
}

TEST(Yajl, MalformedDocumentFailsWithAMessage) {
  char error[1024] = {};
  // The trailing comma after the last member makes the object malformed.
  yajl_val root = yajl_tree_parse(R"({"name": "zp",})", error, sizeof error);
  EXPECT_EQ(root, nullptr);
  EXPECT_GT(std::strlen(error), 0u);
}

}  // namespace
