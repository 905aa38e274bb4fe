// config show, export, import, get, set and reset.
#include <iterator>
#include <memory>

#include "config/ini.h"
#include "config/pattern.h"
#include "config/settings.h"
#include "ctl/commands.h"
#include "ctl/document.h"
#include "process/system_cpu_meter.h"

namespace zp::ctl {
namespace {

// The document's text with its line breaks as "\n".
std::wstring DocumentText(platform::System& system, const std::vector<std::byte>& bytes) {
  // A document that cannot be decoded gives an empty text.
  const auto text = config::DecodeIniBytes(
      bytes, [&system](std::span<const std::byte> ansi) { return system.AnsiToWide(ansi); });
  if (!text) return {};
  std::wstring lines;
  for (std::size_t i = 0; i < text->size(); ++i) {
    const wchar_t c = (*text)[i];
    // CR and CRLF both become one "\n", and a lone LF is kept. Example: "a\r\nb\rc" becomes
    // "a\nb\nc\n".
    if (c == L'\r') {
      lines.push_back(L'\n');
      if (i + 1 < text->size() && (*text)[i + 1] == L'\n') ++i;
    } else {
      lines.push_back(c);
    }
  }
  // Adds a final break so the printed text ends with a line break; an empty text stays empty.
  if (!lines.empty() && lines.back() != L'\n') lines.push_back(L'\n');
  return lines;
}

bool WriteWholeFile(platform::Files& files, std::wstring_view path,
                    const std::vector<std::byte>& bytes, std::wstring* error) {
  // Create-always makes the file new or empties an existing one, so the result holds exactly the
  // given bytes.
  auto file = files.Open(path, platform::kGenericWrite, 0, platform::kCreateAlways,
                         platform::kFileAttributeNormal);
  if (!file) {
    *error = std::wstring(path) + L" cannot be created (error " +
             std::to_wstring(files.LastError()) + L")";
    return false;
  }
  std::uint32_t written = 0;
  const auto size = static_cast<std::uint32_t>(bytes.size());
  // An empty document skips the write but is still flushed. A short write or a failed flush
  // reports the last system error.
  if ((size != 0 && (!file->Write(bytes.data(), size, &written) || written != size)) ||
      !file->Flush()) {
    *error = std::wstring(path) + L" cannot be written (error " +
             std::to_wstring(files.LastError()) + L")";
    return false;
  }
  return true;
}

// The engine's configuration object, loaded from the stored document, as
// the engine builds it.
std::unique_ptr<config::CSettings> LoadedSettings(platform::Platform& platform) {
  auto settings = std::make_unique<config::CSettings>(
      platform, process::ProcessorTopology(platform).logical_processor_count());
  if (!settings->Load()) return nullptr;
  return settings;
}

}  // namespace

std::optional<std::vector<std::byte>> ReadWholeFile(platform::Files& files, std::wstring_view path,
                                                    std::wstring* error) {
  // Opens only a file that already exists, and lets others read it meanwhile.
  auto file = files.Open(path, platform::kGenericRead, platform::kFileShareRead,
                         platform::kOpenExisting, platform::kFileAttributeNormal);
  if (!file) {
    *error = std::wstring(path) + L" cannot be opened (error " +
             std::to_wstring(files.LastError()) + L")";
    return std::nullopt;
  }
  std::uint64_t size = 0;
  // The size must stay below 0x7FFFFFFF so that it fits the 32-bit count given to Read.
  if (!file->Size(&size) || size >= 0x7FFFFFFFu) {
    *error = L"the size of " + std::wstring(path) + L" cannot be read";
    return std::nullopt;
  }
  std::vector<std::byte> bytes(static_cast<std::size_t>(size));
  std::uint32_t read = 0;
  // A zero-length file gives an empty vector without calling Read.
  if (size != 0 &&
      (!file->Read(bytes.data(), static_cast<std::uint32_t>(size), &read) || read != size)) {
    *error = std::wstring(path) + L" cannot be read whole (error " +
             std::to_wstring(files.LastError()) + L")";
    return std::nullopt;
  }
  return bytes;
}

int ConfigShow(Context& context, const ParsedArguments&) {
  // Having no document is not a failure: the note goes to the error stream and the exit code stays
  // kExitOk.
  const auto bytes = StoredDocument(context.platform);
  if (!bytes) {
    context.output.Err(std::wstring_view(
        L"ZPctl: no configuration document is stored; the engine uses its defaults\n"));
    return kExitOk;
  }
  const CheckedDocument checked = CheckDocument(context.platform.system, *bytes);
  // An unreadable document fails with the text of its first problem.
  if (!checked.readable) return Fail(context, checked.problems.front().text);
  context.output.Out(DocumentText(context.platform.system, *bytes));
  return kExitOk;
}

int ConfigExport(Context& context, const ParsedArguments& args) {
  const auto bytes = StoredDocument(context.platform);
  if (!bytes) return Fail(context, L"no configuration document is stored; nothing exported");
  std::wstring error;
  // positional[0] is present because Run allows this command exactly one argument. The stored
  // bytes are written unchanged, not re-encoded.
  if (!WriteWholeFile(context.platform.files, args.positional[0], *bytes, &error)) {
    return Fail(context, error);
  }
  return kExitOk;
}

int ConfigImport(Context& context, const ParsedArguments& args) {
  const std::wstring& path = args.positional[0];
  std::wstring error;
  auto bytes = ReadWholeFile(context.platform.files, path, &error);
  if (!bytes) return Fail(context, error);
  if (config::IsUtf8WithoutMark(*bytes)) {
    // Read in the ANSI code page, every accented letter would become two
    // others; with the mark the engine reads it as what it is.
    bytes->insert(bytes->begin(), std::begin(config::kUtf8Mark), std::end(config::kUtf8Mark));
    context.output.Err(path +
                       L": no byte-order mark, and the text is UTF-8: it is read as UTF-8 and "
                       L"stored with a UTF-8 byte-order mark\n");
  }
  // The document is checked after the mark is added, so it is checked in the same form it is
  // stored in.
  CheckedDocument checked = CheckDocument(context.platform.system, *bytes);
  if (checked.readable && checked.entries.size() == 0) {
    checked.problems.push_back(
        {0, L"the document has no entry: it sets every setting to its default"});
  }
  for (const DocumentProblem& problem : checked.problems) {
    context.output.Err(path + (problem.line != 0 ? L":" + std::to_wstring(problem.line) : L"") +
                       L": " + problem.text + L"\n");
  }
  // An unreadable document is refused even with --force.
  if (!checked.readable) return Fail(context, path + L" is not imported");
  const bool force = args.Has(L"force");
  if (!checked.problems.empty() && !force) {
    // Example: two problems without --force give "FILE: 2 problem(s); nothing imported (--force
    // imports it anyway)".
    return Fail(context, path + L": " + std::to_wstring(checked.problems.size()) +
                             L" problem(s); nothing imported (--force imports it anyway)");
  }
  if (!ReplaceDocument(context.platform, *bytes, &error)) return Fail(context, error);
  return kExitOk;
}

int ConfigGet(Context& context, const ParsedArguments& args) {
  const std::wstring& name = args.positional[0];
  const auto key = config::FindSettingKey(name);
  if (!key) return Fail(context, L"unknown key \"" + name + L"\"");
  // A stored value is printed as the document holds it, whether or not it differs from the
  // default.
  if (const auto bytes = StoredDocument(context.platform)) {
    const CheckedDocument checked = CheckDocument(context.platform.system, *bytes);
    if (!checked.readable) return Fail(context, checked.problems.front().text);
    if (const auto value = checked.entries.Find(key->name)) {
      context.output.Out(*value + L"\n");
      return kExitOk;
    }
  }
  // Keys read only with another key, and keys the engine only writes, print an empty line instead
  // of a default.
  if (!key->read_with.empty() || key->kind == config::SettingKind::kWrittenOnly) {
    // Not written by the engine: nothing to default to.
    context.output.Out(std::wstring_view(L"\n"));
    return kExitOk;
  }
  // The settings are loaded from the stored document, so a key it does not name gives the value
  // the engine would use; a key missing from ToEntries prints an empty line.
  const auto settings = LoadedSettings(context.platform);
  if (!settings) return Fail(context, L"the configuration cannot be read");
  context.output.Out(settings->ToEntries().GetString(key->name, L"") + L"\n");
  return kExitOk;
}

int ConfigSet(Context& context, const ParsedArguments& args) {
  const std::wstring& name = args.positional[0];
  const std::wstring& value = args.positional[1];
  const auto key = config::FindSettingKey(name);
  if (!key) return Fail(context, L"unknown key \"" + name + L"\"");
  // The checks run in this order (written-only, read with another key, then the value), so an
  // unusable key is named before its value is looked at.
  if (key->kind == config::SettingKind::kWrittenOnly) {
    return Fail(context, std::wstring(key->name) + L" is written by the engine and never read");
  }
  if (!key->read_with.empty()) {
    return Fail(context, std::wstring(key->name) + L" is read only with " +
                             std::wstring(key->read_with) + L"; set " +
                             std::wstring(key->read_with) + L" instead");
  }
  const auto problems = config::CheckSettingValue(*key, value);
  if (!problems.empty()) {
    std::wstring joined;
    // Several problems are joined with "; ". Example: two problems give "a; b".
    for (const std::wstring& problem : problems) joined += (joined.empty() ? L"" : L"; ") + problem;
    return Fail(context, std::wstring(key->name) + L": " + joined + L"; nothing changed");
  }
  // Starts from the stored entries so every other setting is kept. With no stored document, the
  // new one holds only this key.
  config::IniEntries entries;
  if (const auto bytes = StoredDocument(context.platform)) {
    CheckedDocument checked = CheckDocument(context.platform.system, *bytes);
    // An unreadable document is not overwritten.
    if (!checked.readable) return Fail(context, checked.problems.front().text);
    entries = std::move(checked.entries);
  }
  // The value is stored trimmed, and the whole document is then re-encoded from the entries.
  SetEntry(entries, key->section, key->name, config::Trim(value));
  std::wstring error;
  if (!ReplaceDocument(context.platform, config::EncodeIni(entries), &error)) {
    return Fail(context, error);
  }
  return kExitOk;
}

int ConfigReset(Context& context, const ParsedArguments&) {
  // Loaded first, as the engine's own reset does: the password digest and
  // chosen sounds survive it.
  auto settings = std::make_unique<config::CSettings>(
      context.platform, process::ProcessorTopology(context.platform).logical_processor_count());
  // The result of Load is ignored, so a missing or unreadable document still leads to a reset.
  settings->Load();
  std::wstring error;
  // The backup is taken before the defaults are applied; if it fails, nothing is stored.
  if (!KeepBackup(context.platform, &error)) return Fail(context, error);
  // SetDefaults runs on the loaded object, so whatever it keeps from the load is in the saved
  // result.
  settings->SetDefaults();
  if (!settings->Save()) return Fail(context, L"the default configuration cannot be stored");
  return kExitOk;
}

}  // namespace zp::ctl
