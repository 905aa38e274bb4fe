// The notes in the registry: the change ledger's journal and the notes kept
// beside it for companion programs; round trips, and notes that are
// malformed or only half written.
#include "config/recovery_journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "ledger/ledger_journal.h"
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

std::vector<ledger::Note> SomeNotes() {
  return {
      {ledger::Target::ActivePlan(), ledger::Value::Plan(kPlan),
       ledger::Value::Plan(platform::kPowerSaverPlan)},
      {ledger::Target::Process(0x1234, 0x0102030405060708ull, ledger::Attribute::kPriorityClass),
       ledger::Value::Number(platform::kNormalPriorityClass),
       ledger::Value::Number(platform::kBelowNormalPriorityClass)}};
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

TEST_F(RecoveryJournalTest, LedgerNotesRoundTripAndAnEmptySetDeletesTheValue) {
  ledger::RegistryLedgerJournal journal(platform_);
  EXPECT_TRUE(journal.Load().empty());
  ASSERT_TRUE(journal.Store(SomeNotes()));
  const auto raw = Value(ledger::kLedgerValue);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->type, kRegBinary);
  EXPECT_EQ(journal.Load(), SomeNotes());
  ASSERT_TRUE(journal.Store({}));
  EXPECT_FALSE(Value(ledger::kLedgerValue).has_value());
}

// Whatever does not look like the engine's own note is deleted as it is
// read, and never acted on.
TEST_F(RecoveryJournalTest, MalformedLedgerNotesAreDeletedNotRead) {
  std::vector<std::byte> whole = ledger::EncodeNotes(SomeNotes());
  std::vector<std::byte> short_by_one(whole.begin(), whole.end() - 1);
  std::vector<std::byte> unknown_kind = whole;
  unknown_kind[2] = std::byte{0x7F};
  struct Case {
    const char* what;
    std::vector<std::byte> bytes;
  } cases[] = {
      {"one byte short", short_by_one},
      {"an unknown kind of target", unknown_kind},
      {"bytes of something else", std::vector<std::byte>(16, std::byte{0x11})},
  };
  ledger::RegistryLedgerJournal journal(platform_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetValue(ledger::kLedgerValue, kRegBinary, c.bytes);
    EXPECT_TRUE(journal.Load().empty());
    EXPECT_FALSE(Value(ledger::kLedgerValue).has_value());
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
  EXPECT_FALSE(ledger::RegistryLedgerJournal(platform_).Store(SomeNotes()));
  EXPECT_FALSE(AnyCoreParkingValue());
  EXPECT_FALSE(Value(ledger::kLedgerValue).has_value());
}

// An elevated engine keeps its notes of services where only an
// administrator can write, and takes none from the user's own key: a
// service noted there would be started with the engine's rights.
TEST_F(RecoveryJournalTest, AnElevatedEnginesServiceNotesLiveInTheMachinesKey) {
  const ledger::Note stopped{ledger::Target::Service(L"Indexer"), ledger::Value::Number(1),
                             ledger::Value::Number(0)};
  std::vector<ledger::Note> notes = SomeNotes();
  notes.push_back(stopped);
  ledger::RegistryLedgerJournal elevated(platform_, true);
  ASSERT_TRUE(elevated.Store(notes));
  EXPECT_EQ(ledger::RegistryLedgerJournal(platform_).Load(), SomeNotes());
  EXPECT_TRUE(machine_
                  .RegistryValue(RegistryRoot::kLocalMachine, L"", kCompanionKey,
                                 ledger::kLedgerServicesValue)
                  .has_value());
  EXPECT_EQ(elevated.Load(), notes);

  // A program of the user's adds a service to the user's key.
  const ledger::Note planted{ledger::Target::Service(L"Evil"), ledger::Value::Number(1),
                             ledger::Value::Number(0)};
  std::vector<ledger::Note> with_planted = SomeNotes();
  with_planted.push_back(planted);
  ASSERT_TRUE(ledger::RegistryLedgerJournal(platform_).Store(with_planted));
  EXPECT_EQ(elevated.Load(), notes);
  // A user's engine keeps them all in the user's key.
  EXPECT_EQ(ledger::RegistryLedgerJournal(platform_).Load(), with_planted);
}

}  // namespace
}  // namespace zp::config
