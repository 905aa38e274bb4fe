// The recovery journal's values in the registry: round trips, the record
// layout, and notes that are malformed or only half written.
#include "config/recovery_journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "platform/sim/sim_machine.h"
#include "sim_engine.h"

namespace zp::config {
namespace {

using platform::kRegBinary;
using platform::kRegDword;
using platform::kRegSz;
using platform::RegistryRoot;

constexpr Guid kPlan = platform::MakeGuid(0x01020304, 0x0506, 0x0708,
                                          {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10});

class RecoveryJournalTest : public test::SimEngineTest {
 public:
  std::optional<sim::SimMachine::RegistryData> Value(const wchar_t* name) const {
    return machine_.RegistryValue(RegistryRoot::kCurrentUser, L"alice", kCompanionKey, name);
  }
  void SetValue(const wchar_t* name, std::uint32_t type, std::vector<std::byte> bytes) {
    machine_.SetRegistryValue(RegistryRoot::kCurrentUser, L"alice", kCompanionKey, name, type,
                              std::move(bytes));
  }
  void SetDword(const wchar_t* name, std::uint32_t value) {
    machine_.SetRegistryDword(RegistryRoot::kCurrentUser, L"alice", kCompanionKey, name, value);
  }
  void SetString(const wchar_t* name, std::wstring_view text) {
    machine_.SetRegistryString(RegistryRoot::kCurrentUser, L"alice", kCompanionKey, name, text);
  }
  bool AnyCoreParkingValue() const {
    return Value(kCoreParkingSavedValue) || Value(kCoreParkingPlanValue) ||
           Value(kCoreParkingAcValue) || Value(kCoreParkingDcValue);
  }

 protected:
  RecoveryJournal journal_{platform_};
};

RestrainedProcessNote FullNote() {
  RestrainedProcessNote note;
  note.pid = 0x1234;
  note.creation_time = 0x0102030405060708ull;
  note.class_changed = true;
  note.restraint_class = platform::kBelowNormalPriorityClass;
  note.prior_class = platform::kNormalPriorityClass;
  note.prior_boost_disabled = true;
  note.affinity_changed = true;
  note.restraint_affinity = 0xE;
  note.prior_affinity = 0xF;
  note.io_changed = true;
  note.restraint_io = 0;
  note.prior_io = 2;
  return note;
}

TEST_F(RecoveryJournalTest, CoreParkingNoteRoundTripsWithTheCompanionsValueNames) {
  ASSERT_TRUE(journal_.SaveCoreParking({L"Balanced", 10u, 5u}));
  EXPECT_EQ(machine_.RegistryDword(RegistryRoot::kCurrentUser, L"alice", kCompanionKey, L"PQCPRN"),
            1u);
  EXPECT_EQ(
      machine_.RegistryString(RegistryRoot::kCurrentUser, L"alice", kCompanionKey, L"PQCPPWRGUID"),
      L"Balanced");
  EXPECT_EQ(machine_.RegistryDword(RegistryRoot::kCurrentUser, L"alice", kCompanionKey, L"PQACR"),
            10u);
  EXPECT_EQ(machine_.RegistryDword(RegistryRoot::kCurrentUser, L"alice", kCompanionKey, L"PQDCR"),
            5u);
  CoreParkingNote read;
  ASSERT_EQ(journal_.ReadCoreParking(&read), RecoveryJournal::Found::kNote);
  EXPECT_EQ(read.plan, L"Balanced");
  EXPECT_EQ(read.ac, 10u);
  EXPECT_EQ(read.dc, 5u);
  EXPECT_TRUE(journal_.DeleteCoreParking());
  EXPECT_FALSE(AnyCoreParkingValue());
  EXPECT_EQ(journal_.ReadCoreParking(&read), RecoveryJournal::Found::kNone);
}

TEST_F(RecoveryJournalTest, PlanNotesRoundTripAsSixteenBytes) {
  struct Case {
    const char* what;
    const wchar_t* value;
    std::function<bool(RecoveryJournal&, const Guid&)> store;
    std::function<std::optional<Guid>(RecoveryJournal&)> read;
    std::function<bool(RecoveryJournal&)> erase;
  } cases[] = {
      {"failsafe plan", L"FailsafeApp",
       [](RecoveryJournal& j, const Guid& g) { return j.StoreFailsafePlan(g); },
       [](RecoveryJournal& j) { return j.ReadFailsafePlan(); },
       [](RecoveryJournal& j) { return j.DeleteFailsafePlan(); }},
      {"high-performance prior plan", kHighPerfPriorPlanValue,
       [](RecoveryJournal& j, const Guid& g) { return j.StoreHighPerfPriorPlan(g); },
       [](RecoveryJournal& j) { return j.ReadHighPerfPriorPlan(); },
       [](RecoveryJournal& j) { return j.DeleteHighPerfPriorPlan(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.read(journal_), std::nullopt);
    ASSERT_TRUE(c.store(journal_, kPlan));
    const auto raw = Value(c.value);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->type, kRegBinary);
    ASSERT_EQ(raw->bytes.size(), 16u);
    EXPECT_EQ(raw->bytes[0], std::byte{0x04});  // the GUID's own byte order
    EXPECT_EQ(raw->bytes[15], std::byte{0x10});
    EXPECT_EQ(c.read(journal_), kPlan);
    EXPECT_TRUE(c.erase(journal_));
    EXPECT_FALSE(Value(c.value).has_value());
  }
}

TEST_F(RecoveryJournalTest, RestrainedProcessesRoundTripAndAnEmptySetDeletesTheValue) {
  RestrainedProcessNote second;
  second.pid = 88;
  second.creation_time = 42;
  second.class_changed = true;
  second.restraint_class = platform::kIdlePriorityClass;
  second.prior_class = platform::kAboveNormalPriorityClass;
  const std::vector<RestrainedProcessNote> notes{FullNote(), second};
  ASSERT_TRUE(journal_.StoreRestrainedProcesses(notes));
  ASSERT_EQ(Value(kRestrainedProcessesValue)->bytes.size(), 2 * kRestrainedRecordSize);
  EXPECT_EQ(journal_.ReadRestrainedProcesses(), notes);
  ASSERT_TRUE(journal_.StoreRestrainedProcesses({}));
  EXPECT_FALSE(Value(kRestrainedProcessesValue).has_value());
  EXPECT_TRUE(journal_.ReadRestrainedProcesses().empty());
}

// The layout is fixed, so a journal written by one build is read by the
// next.
TEST(RecoveryJournalLayout, RecordIsLittleEndianInItsFixedOrder) {
  const RestrainedProcessNote notes[] = {FullNote()};
  const std::vector<std::byte> bytes = EncodeRestrainedProcesses(notes);
  ASSERT_EQ(bytes.size(), 48u);
  const auto at = [&](std::size_t i) { return std::to_integer<int>(bytes[i]); };
  EXPECT_EQ(at(0), 0x34);  // pid
  EXPECT_EQ(at(1), 0x12);
  EXPECT_EQ(at(4), 1 | 2 | 4 | 8);  // class, affinity, I/O, prior boost disabled
  EXPECT_EQ(at(8), 0x08);           // creation time
  EXPECT_EQ(at(15), 0x01);
  EXPECT_EQ(at(16), 0x00);  // restraint class 0x4000
  EXPECT_EQ(at(17), 0x40);
  EXPECT_EQ(at(20), 0x20);  // prior class
  EXPECT_EQ(at(24), 0x0E);  // restraint affinity
  EXPECT_EQ(at(32), 0x0F);  // prior affinity
  EXPECT_EQ(at(40), 0x00);  // restraint I/O
  EXPECT_EQ(at(44), 0x02);  // prior I/O
}

// Whatever does not look like the engine's own note is deleted as it is
// read, and never acted on.
TEST_F(RecoveryJournalTest, MalformedNotesAreDeletedNotRead) {
  const auto bytes = [](std::size_t n) { return std::vector<std::byte>(n, std::byte{0x11}); };
  std::vector<std::byte> unknown_flag = EncodeRestrainedProcesses(std::vector{FullNote()});
  unknown_flag[5] = std::byte{0x01};
  struct Case {
    const char* what;
    std::function<void(RecoveryJournalTest&)> leave;
    const wchar_t* value;
    std::function<bool(RecoveryJournal&)> read_finds_nothing;
  } cases[] = {
      {"failsafe plan of 15 bytes",
       [&](auto& t) { t.SetValue(L"FailsafeApp", kRegBinary, bytes(15)); }, L"FailsafeApp",
       [](auto& j) { return !j.ReadFailsafePlan(); }},
      {"failsafe plan of 17 bytes",
       [&](auto& t) { t.SetValue(L"FailsafeApp", kRegBinary, bytes(17)); }, L"FailsafeApp",
       [](auto& j) { return !j.ReadFailsafePlan(); }},
      {"empty failsafe plan", [&](auto& t) { t.SetValue(L"FailsafeApp", kRegBinary, {}); },
       L"FailsafeApp", [](auto& j) { return !j.ReadFailsafePlan(); }},
      {"failsafe plan as text", [&](auto& t) { t.SetValue(L"FailsafeApp", kRegSz, bytes(16)); },
       L"FailsafeApp", [](auto& j) { return !j.ReadFailsafePlan(); }},
      {"prior plan as a DWORD", [&](auto& t) { t.SetDword(kHighPerfPriorPlanValue, 7); },
       kHighPerfPriorPlanValue, [](auto& j) { return !j.ReadHighPerfPriorPlan(); }},
      {"restrained processes one byte short",
       [&](auto& t) { t.SetValue(kRestrainedProcessesValue, kRegBinary, bytes(47)); },
       kRestrainedProcessesValue, [](auto& j) { return j.ReadRestrainedProcesses().empty(); }},
      {"restrained processes one byte over",
       [&](auto& t) { t.SetValue(kRestrainedProcessesValue, kRegBinary, bytes(49)); },
       kRestrainedProcessesValue, [](auto& j) { return j.ReadRestrainedProcesses().empty(); }},
      {"restrained processes empty",
       [&](auto& t) { t.SetValue(kRestrainedProcessesValue, kRegBinary, {}); },
       kRestrainedProcessesValue, [](auto& j) { return j.ReadRestrainedProcesses().empty(); }},
      {"restrained process with an unknown flag",
       [&](auto& t) { t.SetValue(kRestrainedProcessesValue, kRegBinary, unknown_flag); },
       kRestrainedProcessesValue, [](auto& j) { return j.ReadRestrainedProcesses().empty(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.leave(*this);
    ASSERT_TRUE(Value(c.value).has_value());
    EXPECT_TRUE(c.read_finds_nothing(journal_));
    EXPECT_FALSE(Value(c.value).has_value());
  }
}

TEST_F(RecoveryJournalTest, MalformedCoreParkingNotesLoseAllFourValues) {
  struct Case {
    const char* what;
    std::function<void(RecoveryJournalTest&)> leave;
  } cases[] = {
      {"empty plan name", [](auto& t) { t.SetString(kCoreParkingPlanValue, L""); }},
      {"no plan name", [](auto&) {}},
      {"plan name as a DWORD", [](auto& t) { t.SetDword(kCoreParkingPlanValue, 1); }},
      {"plan name too long",
       [](auto& t) { t.SetString(kCoreParkingPlanValue, std::wstring(2'047, L'x')); }},
      {"marker not 1",
       [](auto& t) {
         t.SetString(kCoreParkingPlanValue, L"Balanced");
         t.SetDword(kCoreParkingSavedValue, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetDword(kCoreParkingSavedValue, 1);
    SetDword(kCoreParkingAcValue, 10);
    SetDword(kCoreParkingDcValue, 5);
    c.leave(*this);
    CoreParkingNote note;
    EXPECT_EQ(journal_.ReadCoreParking(&note), RecoveryJournal::Found::kMalformed);
    EXPECT_FALSE(AnyCoreParkingValue());
  }
}

// PQCPRN is written last: a note that could not be written whole never
// looks complete, and what was written of it is taken away again.
TEST_F(RecoveryJournalTest, HalfWrittenCoreParkingNoteIsNeverComplete) {
  const wchar_t* const values[] = {kCoreParkingPlanValue, kCoreParkingAcValue, kCoreParkingDcValue,
                                   kCoreParkingSavedValue};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const wchar_t* failing = values[i];
    SCOPED_TRACE(testing::Message() << "failing write of value " << i);
    machine_.FailRegistryValueWrites(RegistryRoot::kCurrentUser, L"alice", kCompanionKey, failing,
                                     platform::kErrorAccessDenied, 1);
    EXPECT_FALSE(journal_.SaveCoreParking({L"Balanced", 10u, 5u}));
    EXPECT_FALSE(AnyCoreParkingValue());
    CoreParkingNote note;
    EXPECT_EQ(journal_.ReadCoreParking(&note), RecoveryJournal::Found::kNone);
  }
  // The same note is written whole once the registry lets it.
  EXPECT_TRUE(journal_.SaveCoreParking({L"Balanced", 10u, 5u}));
}

// Even where what was written cannot be taken away again (as when the
// engine is killed half-way through the note), PQCPRN is not among it.
TEST_F(RecoveryJournalTest, PQCPRNIsWrittenLast) {
  machine_.FailRegistryValueWrites(RegistryRoot::kCurrentUser, L"alice", kCompanionKey,
                                   kCoreParkingDcValue, platform::kErrorAccessDenied, 1);
  for (const wchar_t* value :
       {kCoreParkingSavedValue, kCoreParkingPlanValue, kCoreParkingAcValue}) {
    machine_.FailRegistryValueDeletes(RegistryRoot::kCurrentUser, L"alice", kCompanionKey, value,
                                      platform::kErrorAccessDenied, 1);
  }
  EXPECT_FALSE(journal_.SaveCoreParking({L"Balanced", 10u, 5u}));
  EXPECT_FALSE(Value(kCoreParkingSavedValue).has_value());
  CoreParkingNote note;
  EXPECT_EQ(journal_.ReadCoreParking(&note), RecoveryJournal::Found::kNone);
}

TEST_F(RecoveryJournalTest, NothingIsWrittenWhereTheKeyCannotBeCreated) {
  machine_.FailRegistryCreates(RegistryRoot::kCurrentUser, L"alice", kCompanionKey,
                               platform::kErrorAccessDenied);
  EXPECT_FALSE(journal_.SaveCoreParking({L"Balanced", 10u, 5u}));
  EXPECT_FALSE(journal_.StoreFailsafePlan(kPlan));
  EXPECT_FALSE(journal_.StoreHighPerfPriorPlan(kPlan));
  EXPECT_FALSE(journal_.StoreRestrainedProcesses(std::vector{FullNote()}));
  EXPECT_FALSE(AnyCoreParkingValue());
}

}  // namespace
}  // namespace zp::config
