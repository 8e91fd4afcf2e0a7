// Created forms of other players: the KSR-thread pass that creates and registers them, the spell
// fill, session ends, and the game-thread steps that request them and report them back.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/controls/FormMaterialization.h"
#include "client/controls/LocalPlayerForms.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "hly/platform.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/game/GameImageBuilder.h"

namespace {

using Keel::Control::FormJobId;
using Keel::Control::MagicEffectEntry;
using Keel::Control::SpellFormMaterializationControl;
using Keel::Control::SpellFormMaterializationParams;
using Control = Keel::Control::FormMaterializationControlBase<SpellFormMaterializationParams>;
using LocalPlayerSpellFormsControlForGateTest = Keel::Control::LocalPlayerSpellFormsControl;
namespace off = Keel::Game::Offsets;

// The older engine's form creation: forms are zeroed blocks with consecutive ids.
struct FormEngineFake {
  // Tests and the recorded pairs keep raw addresses of these blocks, so the container must not
  // move its elements when it grows. A deque's emplace_back leaves earlier elements in place,
  // where a vector would not.
  std::deque<std::array<std::uint8_t, 0xC0>> forms;
  std::deque<std::array<std::uint8_t, 56>> items;
  std::vector<std::uint8_t> createdTypes;
  std::set<std::size_t> failingCreations;  // 1-based call numbers that return null
  std::vector<std::pair<void*, void*>> registered;  // (handler, form)
  std::vector<std::pair<void*, void*>> appended;    // (list, item)
  std::vector<std::pair<void*, void*>> initialised; // (item, setting)
  std::map<std::uint32_t, int> settings;            // effect code -> setting object
  // A failed creation returns before the counter is advanced, so ids number the successful
  // creations: the first form is 0xFF000800, the second 0xFF000801, whatever failed between them.
  std::uint32_t nextFormId = 0xFF000800;
  // Runs inside the creation call, after the control has taken the job from its queue and before
  // it has a form, so a test can place another event exactly in that gap.
  std::function<void()> duringCreation;
};
// The fakes are entered into the image as plain function addresses and carry no context, so they
// reach the running test's state through this pointer. SetUp sets it and TearDown clears it.
FormEngineFake* g_fake = nullptr;

// The type is recorded before the failure check, so createdTypes.size() is the 1-based number of
// the current call and counts failed attempts as well. Tests use that size as the number of
// attempts made.
void* GAME_CALL FakeCreateFormInstance(std::uint8_t type) {
  g_fake->createdTypes.push_back(type);
  if (g_fake->duringCreation) g_fake->duringCreation();
  if (g_fake->failingCreations.count(g_fake->createdTypes.size()) != 0) return nullptr;
  auto& form = g_fake->forms.emplace_back();
  form.fill(0);
  const std::uint32_t id = g_fake->nextFormId++;
  std::memcpy(form.data() + 0x10, &id, 4);
  return form.data();
}
void GAME_CALL FakeAddFormToDataHandler(void* handler, void* form) { g_fake->registered.emplace_back(handler, form); }
// The returned address is that of the map's own element. Map elements do not move on insertion, so
// a test can compare this address with the one passed on to the effect item. An unknown code gives
// null.
void* GAME_CALL FakeLookupEffectSetting(std::uint32_t code) {
  auto found = g_fake->settings.find(code);
  return found == g_fake->settings.end() ? nullptr : &found->second;
}
// The size check is an EXPECT because gtest's fatal assertions need a void function. The fill
// pattern makes a byte that was left unwritten show up as 0xCD instead of passing for a zero.
void* GAME_CALL FakeAllocate(std::size_t size) {
  EXPECT_EQ(size, 56u);
  auto& item = g_fake->items.emplace_back();
  item.fill(0xCD);  // the control zeroes it
  return item.data();
}
void GAME_CALL FakeInitEffectItem(void* item, void* setting) { g_fake->initialised.emplace_back(item, setting); }
void GAME_CALL FakeAppendToList(void* list, void* item) { g_fake->appended.emplace_back(list, item); }

// Copying the bytes avoids alignment and aliasing trouble when a typed value is read out of a raw
// block. The offset is not checked, so it must lie inside the object the caller passes.
template <typename T>
T ReadAt(const void* object, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(object) + offset, sizeof value);
  return value;
}

// The fixed type 1 and flags 0x05 are the values the fill test reads back from the created form at
// 0x90 and 0x9C, so changing them here changes what that test must expect.
SpellFormMaterializationParams Spell(std::uint32_t cost, std::vector<MagicEffectEntry> effects = {}) {
  SpellFormMaterializationParams params;
  params.magickaCost = cost;
  params.spellType = 1;
  params.flags = 0x05;
  params.effects = std::move(effects);
  return params;
}

class FormMaterializationTest : public hly::test::ClientFixture {
 protected:
  // Functions and globals go into the image before it is sealed, and the module is recorded after
  // that, so the code under test finds a finished image when it first looks up an engine address.
  void SetUp() override {
    ClientFixture::SetUp();
    g_fake = &fake_;
    image_.Function(off::CreateFormInstance, reinterpret_cast<const void*>(&FakeCreateFormInstance));
    image_.Function(off::RegisterCreatedForm, reinterpret_cast<const void*>(&FakeAddFormToDataHandler));
    image_.Function(off::LookupEffectSetting, reinterpret_cast<const void*>(&FakeLookupEffectSetting));
    image_.Function(off::GameAllocate, reinterpret_cast<const void*>(&FakeAllocate));
    image_.Function(off::InitEffectItem, reinterpret_cast<const void*>(&FakeInitEffectItem));
    image_.Function(off::AppendToEngineList, reinterpret_cast<const void*>(&FakeAppendToList));
    handler_ = image_.Global<void*>(off::ReferenceCreatorGlobal, &handlerObject_);
    // The slot starts out null, which means no player. A test that needs one writes the address of
    // its player block through player_.
    player_ = image_.Global<void*>(off::PlayerCharacter, nullptr);
    image_.Seal();
    Keel::Core::RecordGameModule();
  }
  // The control was built on the gate, so it goes first while the gate still works. The fake is
  // detached after both, when no tick can call into it again.
  void TearDown() override {
    control_.reset();
    gate_.Shutdown();
    g_fake = nullptr;
    ClientFixture::TearDown();
  }
  // One tick of the older engine's frame.
  void Tick() { gate_.OnKsrTick(); }

  hly::test::GameImageBuilder image_;
  FormEngineFake fake_;
  int handlerObject_ = 0;
  void** handler_ = nullptr;
  void** player_ = nullptr;
  Keel::Core::KsrThreadGate gate_;
  // Members are initialised in declaration order, so gate_ exists when this control is built on
  // it. Moving this line above gate_ would hand the control a gate that is not yet constructed.
  std::unique_ptr<SpellFormMaterializationControl> control_ = std::make_unique<SpellFormMaterializationControl>(gate_);
};

// Keeps the order of the results, so comparing the returned list checks the order of delivery as
// well as which jobs came back.
std::vector<std::uint64_t> Ids(const std::vector<Control::Result>& results) {
  std::vector<std::uint64_t> out;
  for (const auto& r : results) out.push_back(r.jobId);
  return out;
}

// All rows share one control, so taking the results and the dropped ids also empties it for the
// next row. Job ids above 32 bits appear in full in the log: 0x100000002 is printed as 4294967298.
TEST_F(FormMaterializationTest, EachPassCreatesQueuedJobsInOrderAndDropsFailuresWithTheirLines) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> jobs;
    std::set<std::size_t> failing;
    std::vector<std::uint64_t> results;
    std::vector<std::uint64_t> dropped;
    std::vector<std::string> lines;
  };
  // The summary line appears just when at least one form was made: the empty row and the row where
  // everything fails expect none, and the mixed row counts its two successes and leaves out the
  // failure.
  const std::vector<Case> cases = {
      {"nothing queued", {}, {}, {}, {}, {}},
      {"second of three fails",
       {0x100000001, 0x100000002, 0x300000003},
       {2},
       {0x100000001, 0x300000003},
       {0x100000002},
       {"4|[FormMaterialization] Creating a form of type 16 failed for jobId=4294967298; job dropped.",
        "0|[FormMaterialization] Materialized 2 form(s) of type 16."}},
      {"all fail",
       {7},
       {1},
       {},
       {7},
       {"4|[FormMaterialization] Creating a form of type 16 failed for jobId=7; job dropped."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the recorded types restarts the call numbering, so a failing entry of 2 means the
    // second job of this row and not the second call of the whole test.
    fake_.createdTypes.clear();
    fake_.failingCreations = c.failing;
    ClearLines();
    for (std::uint64_t id : c.jobs) control_->QueueJob(id, Spell(10));
    Tick();
    EXPECT_EQ(Ids(control_->TakeResults()), c.results);
    EXPECT_EQ(control_->TakeDropped(), c.dropped);
    EXPECT_EQ(Lines(), c.lines);
    // One attempt is expected per queued job, failed ones included: a failure neither stops the
    // pass nor is retried by the control itself.
    EXPECT_EQ(fake_.createdTypes, std::vector<std::uint8_t>(c.jobs.size(), 16));
    Tick();  // the taken jobs are not created twice
    EXPECT_EQ(fake_.createdTypes.size(), c.jobs.size());
  }
}

TEST_F(FormMaterializationTest, SpellIsFilledRegisteredAndSkipsEffectsWithoutSetting) {
  // Indexing the map inserts an entry, which gives code 0x44 a setting to be found. Code 0x99 has
  // none, and the log prints it in decimal as 153.
  fake_.settings[0x44];
  const MagicEffectEntry missing{0x99, 1, 2, 3, 0, 4};
  const MagicEffectEntry fire{0x44, 25, 10, 30, 2, 0xFFFFFFFF};
  // The effect without a setting comes first, so the second one arriving in the spell proves that
  // a failed lookup skips a single effect and does not end the loop.
  control_->QueueJob(1, Spell(42, {missing, fire}));
  Tick();

  const auto results = control_->TakeResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].formId, 0xFF000800u);
  ASSERT_EQ(fake_.forms.size(), 1u);
  const std::uint8_t* spell = fake_.forms[0].data();
  EXPECT_EQ(ReadAt<std::int32_t>(spell, 0x90), 1);
  EXPECT_EQ(ReadAt<std::uint32_t>(spell, 0x94), 42u);
  EXPECT_EQ(ReadAt<std::uint8_t>(spell, 0x9C), 0x05);
  ASSERT_EQ(fake_.registered.size(), 1u);
  EXPECT_EQ(fake_.registered[0], (std::pair<void*, void*>{&handlerObject_, fake_.forms[0].data()}));

  // One allocation for two effects shows that nothing was allocated for the effect whose setting
  // was not found.
  ASSERT_EQ(fake_.items.size(), 1u);
  std::uint8_t* item = fake_.items[0].data();
  ASSERT_EQ(fake_.appended.size(), 1u);
  EXPECT_EQ(fake_.appended[0], (std::pair<void*, void*>{fake_.forms[0].data() + 0x48, item}));
  EXPECT_EQ(fake_.initialised[0], (std::pair<void*, void*>{item, &fake_.settings[0x44]}));
  // The expected value is an address inside the image, so it is built from the base the image has
  // in this run and cannot be written as a constant.
  EXPECT_EQ(ReadAt<std::uintptr_t>(item, 0), image_.Base() + 0x8658110);
  EXPECT_EQ(ReadAt<std::uint32_t>(item, 0x0C), 25u);
  EXPECT_EQ(ReadAt<std::uint32_t>(item, 0x10), 10u);
  EXPECT_EQ(ReadAt<std::uint32_t>(item, 0x14), 30u);
  EXPECT_EQ(ReadAt<std::int32_t>(item, 0x18), 2);
  EXPECT_EQ(ReadAt<std::uint32_t>(item, 0x1C), 0xFFFFFFFFu);
  // These bytes lie behind the last field the test compares. They held 0xCD after the allocation,
  // so zeros here prove that the whole 56-byte block was cleared.
  for (std::size_t at = 0x20; at < 56; ++at) EXPECT_EQ(item[at], 0) << at;
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "3|[FormMaterialization] CreateEffectItem(effectCode=153) returned null.",
                         "0|[FormMaterialization] Materialized 1 form(s) of type 16."}));
}

TEST_F(FormMaterializationTest, SessionEndCancelsPendingJobsAndWaitingResultsButNotJobsInFlight) {
  control_->QueueJob(1, Spell(1));
  Tick();  // one result waits
  control_->QueueJob(2, Spell(2));
  control_->QueueJob(3, Spell(3));
  ClearLines();
  control_->OnSessionEnded();
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "0|[FormMaterialization] KSR session ended: cancelled 2 pending job(s) of type 16."});
  EXPECT_TRUE(control_->TakeResults().empty());
  // Jobs that were still pending are reported first, in queue order, and then the job whose result
  // was waiting. The log line counts the two pending jobs and leaves out the finished one.
  EXPECT_EQ(control_->TakeDropped(), (std::vector<std::uint64_t>{2, 3, 1}));
  Tick();
  EXPECT_EQ(fake_.createdTypes.size(), 1u);  // the cancelled jobs are never created

  // With nothing pending a further session end writes no line, so repeated calls do not fill the
  // log.
  ClearLines();
  control_->OnSessionEnded();
  EXPECT_EQ(Lines(), std::vector<std::string>{});

  // A load that starts while the KSR thread creates a job: its result lands in the new session.
  control_->QueueJob(4, Spell(4));
  fake_.duringCreation = [this] {
    fake_.duringCreation = nullptr;
    control_->OnSessionEnded();
  };
  Tick();
  // Job 4 had already left the queue when the session ended, so it is not among the cancelled
  // ones: its result is delivered and its id is not reported as dropped.
  EXPECT_EQ(Ids(control_->TakeResults()), std::vector<std::uint64_t>{4});
  EXPECT_TRUE(control_->TakeDropped().empty());
}

TEST_F(FormMaterializationTest, ControlsThatGoBeforeTheirGateLeaveNoJobBehind) {
  // The process-wide gate outlives every composition root that builds these controls.
  control_->QueueJob(1, Spell(1));
  control_.reset();
  // A control of the other kind is built and destroyed at once. The tick that follows would run
  // into a destroyed object if either control had left its callback in the gate.
  std::make_unique<LocalPlayerSpellFormsControlForGateTest>(gate_).reset();
  Tick();
  EXPECT_TRUE(fake_.createdTypes.empty());
  EXPECT_EQ(Lines(), std::vector<std::string>{});
}

// Here a real second thread ticks the gate while the test thread queues and takes. A lost job
// shows as a missing id, and a job delivered twice as a failed insert.
TEST_F(FormMaterializationTest, GameThreadQueuesAndTakesWhileTheKsrThreadCreates) {
  std::atomic<bool> stop{false};
  std::thread ksr([&] {
    while (!stop.load()) {
      Tick();
      std::this_thread::yield();
    }
  });
  constexpr std::uint64_t kJobs = 300;
  std::set<std::uint64_t> seen;
  std::uint64_t queued = 0;
  // Bounds the loop if a job is lost: the test then fails on the count of seen ids instead of
  // hanging. It is no measure of how long the work should take.
  const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (seen.size() < kJobs && std::chrono::steady_clock::now() < ceiling) {
    // One job is queued per turn instead of all 300 up front, so that queueing, creating and
    // taking overlap for the length of the run.
    if (queued < kJobs) control_->QueueJob(++queued, Spell(1));
    for (const auto& result : control_->TakeResults()) EXPECT_TRUE(seen.insert(result.jobId).second) << result.jobId;
    std::this_thread::yield();
  }
  // The thread uses locals by reference and the fixture's gate, so it must be joined before the
  // test body ends and TearDown destroys the control.
  stop = true;
  ksr.join();
  EXPECT_EQ(seen.size(), kJobs);
  EXPECT_TRUE(control_->TakeDropped().empty());
}

// --- the game-thread steps ---

struct TestFormComponent {
  std::uint32_t Cost;
};
// The callback is a plain function without state of its own, so its reports go into a global. It
// outlives a single test, which is why the fixture clears it in SetUp.
std::vector<std::pair<std::uint64_t, std::uint32_t>> g_reported;
void OnMaterialized(std::uint64_t context, std::uint32_t formId) { g_reported.emplace_back(context, formId); }

class TestSystem final : public Keel::Control::FormMaterializationSystemBase<SpellFormMaterializationParams> {
 public:
  using FormMaterializationSystemBase::FormMaterializationSystemBase;
  // The component arrives as an untyped pointer. The cast holds because Pass hands over the
  // address of a TestFormComponent; another type passed there would be misread without any error.
  SpellFormMaterializationParams BuildParams(const void* component) override {
    return Spell(static_cast<const TestFormComponent*>(component)->Cost);
  }
};

// The parts of one entity that a pass receives by address. Requested and FormId stay in here
// between passes, so a test must keep using the same object to continue its story.
struct FormEntity {
  Hly::ECS::MetadataComponent metadata{};
  Hly::ECS::LocalDynamicFormComponent form{};
  TestFormComponent component{};
  std::uint64_t context = 0;
};
// The context is kept different from the job id, so a report that carried the wrong one of the two
// would be noticed. For id 7 it is 0xC0DE0007, while the creator takes no part in it.
FormEntity MakeFormEntity(std::uint32_t id, std::uint16_t creator, std::uint32_t cost) {
  FormEntity e;
  e.metadata.NetId = {id, creator};
  e.component.Cost = cost;
  e.context = 0xC0DE0000u + id;
  return e;
}

class FormMaterializationSystemTest : public FormMaterializationTest {
 protected:
  void SetUp() override {
    FormMaterializationTest::SetUp();
    g_reported.clear();
  }
  // One pass of the managed client over the given entities, through the binding block.
  void Pass(std::vector<FormEntity*> entities) {
    TestSystem::NativeBinding binding{};
    system_.GetNativeBinding(&binding);
    ASSERT_EQ(binding.context, &system_);
    // Begin and end run even when the list is empty. An empty pass therefore still takes finished
    // results from the control, which several tests use to have a result taken while its entity is
    // not visited.
    binding.beginUpdate(binding.context);
    for (FormEntity* e : entities) binding.updateEntity(binding.context, &e->metadata, &e->form, &e->component, e->context);
    binding.endUpdate(binding.context);
  }
  // The managed side writes the reported form id into the component.
  void Apply(FormEntity& e) {
    // If several reports carry this context, the last one wins, because the loop goes on after a
    // match.
    for (const auto& [context, formId] : g_reported) {
      if (context == e.context) e.form.FormId = formId;
    }
  }
  TestSystem system_{*control_, &OnMaterialized};
};

// Follows one entity through its states: requested, waiting, created, reported and settled. The
// creation happens in the tick, but the report comes in the next pass, because the callback
// belongs to the game thread.
TEST_F(FormMaterializationSystemTest, FirstPassQueuesOneJobAndALaterPassReportsItsForm) {
  FormEntity e = MakeFormEntity(7, 2, 55);
  Pass({&e});
  EXPECT_EQ(e.form.Requested, 1);
  EXPECT_EQ(e.form.FormId, 0u);  // never written by the steps
  Pass({&e});                    // not created yet: no second job
  Tick();
  EXPECT_EQ(fake_.createdTypes.size(), 1u);
  ASSERT_EQ(fake_.forms.size(), 1u);
  EXPECT_EQ(ReadAt<std::uint32_t>(fake_.forms[0].data(), 0x94), 55u);
  EXPECT_TRUE(g_reported.empty());
  Pass({&e});
  EXPECT_EQ(g_reported, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{e.context, 0xFF000800}}));
  Apply(e);
  // The form id is now non-zero, so the entity counts as done and neither a second report nor a
  // second job follows.
  Pass({&e});
  EXPECT_EQ(g_reported.size(), 1u);
  // The creator fills the upper 32 bits and the id the lower ones, so equal ids from different
  // creators give different jobs: creator 2 with id 7 becomes 0x0000000200000007.
  EXPECT_EQ(FormJobId(e.metadata.NetId), 0x0000000200000007u);
}

// A non-zero form id alone decides that nothing is left to do. The row with Requested at 0 is the
// telling one, since a new entity in that state would be given a job.
TEST_F(FormMaterializationSystemTest, MaterializedEntityIsSkippedWhateverRequestedHolds) {
  for (std::uint8_t requested : {0, 1}) {
    FormEntity e = MakeFormEntity(9, 1, 1);
    e.form.FormId = 0x1234;
    e.form.Requested = requested;
    Pass({&e});
    Tick();
    EXPECT_EQ(e.form.Requested, requested);
  }
  EXPECT_TRUE(fake_.createdTypes.empty());
}

TEST_F(FormMaterializationSystemTest, TwoResultsForOneEntityReportTheLaterForm) {
  FormEntity e = MakeFormEntity(3, 1, 1);
  // Set by hand so that the pass does not queue a third job next to the two below.
  e.form.Requested = 1;
  const std::uint64_t key = FormJobId(e.metadata.NetId);
  control_->QueueJob(key, Spell(1));
  control_->QueueJob(key, Spell(1));
  Tick();
  Pass({&e});
  // The two jobs made 0xFF000800 and 0xFF000801. They share one key, so the second result replaces
  // the first and the entity gets a single report.
  EXPECT_EQ(g_reported, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{e.context, 0xFF000801}}));
}

TEST_F(FormMaterializationSystemTest, ResultForAnEntityNotVisitedIsReportedWhenItIsVisitedAgain) {
  FormEntity a = MakeFormEntity(1, 1, 1), b = MakeFormEntity(2, 1, 1);
  Pass({&a, &b});
  Tick();
  Pass({&a});  // b is out of this pass's query
  EXPECT_EQ(g_reported.size(), 1u);
  // b's result was taken from the control in the previous pass and kept by the system. a is
  // visited again too, and the count of two shows that its result had been used up by its first
  // report.
  Pass({&a, &b});
  ASSERT_EQ(g_reported.size(), 2u);
  EXPECT_EQ(g_reported[1], (std::pair<std::uint64_t, std::uint32_t>{b.context, 0xFF000801}));
}

TEST_F(FormMaterializationSystemTest, JobsLostToASessionEndAreRequestedAgain) {
  // Where the job stands when the session ends: still queued, finished in the control, held by the
  // system as a result, or held by the system as a failure to be retried.
  enum class Lost { PendingJob, WaitingResult, TakenResult, WaitingRetry };
  struct Case {
    const char* name;
    Lost lost;
  };
  const Case cases[] = {
      {"pending job", Lost::PendingJob},
      {"result waiting in the control", Lost::WaitingResult},
      {"result taken while its entity was out of the pass", Lost::TakenResult},
      {"retry of a failed creation waiting for its entity", Lost::WaitingRetry},
  };
  std::uint32_t netId = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_reported.clear();
    FormEntity e = MakeFormEntity(netId++, 1, 1);
    Pass({&e});
    // Creation calls are numbered over all rows of this test, so the call to fail is the one after
    // those made so far. The later retry has a higher number and succeeds.
    if (c.lost == Lost::WaitingRetry) fake_.failingCreations = {fake_.createdTypes.size() + 1};
    if (c.lost != Lost::PendingJob) Tick();
    // A pass without entities moves the result or the failure from the control into the system,
    // where the session end has to reach it by another way than inside the control.
    if (c.lost == Lost::TakenResult || c.lost == Lost::WaitingRetry) Pass({});
    control_->OnSessionEnded();
    ClearLines();
    Pass({&e});
    EXPECT_EQ(Lines(), std::vector<std::string>{"0|[FormMaterialization] Requesting jobId=" +
                                                std::to_string(FormJobId(e.metadata.NetId)) +
                                                " again (attempt 2 of 3)."});
    Tick();
    Pass({&e});
    ASSERT_EQ(g_reported.size(), 1u);
    EXPECT_EQ(g_reported[0].first, e.context);
    // The last id handed out belongs to the form created after the session end. Reporting a form
    // made before it would give a lower id and fail here.
    EXPECT_EQ(g_reported[0].second, fake_.nextFormId - 1) << "the form made after the end";
  }
}

// The same network id in the next session is another entity: nothing kept of the old one reaches it.
TEST_F(FormMaterializationSystemTest, ASessionEndForgetsTheResultsAndRetriesKeptForTheOldSession) {
  FormEntity old = MakeFormEntity(8, 1, 1);
  Pass({&old});
  Tick();
  Pass({});  // the result is taken while its entity is out of the pass
  control_->OnSessionEnded();
  // Same id and creator give the same job key and the same context, so only the form id in the
  // report can show which entity's form was delivered.
  FormEntity next = MakeFormEntity(8, 1, 2);
  next.form.Requested = 1;  // waiting on a job of its own, already queued
  // Queued before the pass, so this job is created first and gets 0xFF000801. The retry that the
  // pass adds gets 0xFF000802.
  control_->QueueJob(FormJobId(next.metadata.NetId), Spell(2));
  Pass({&next});
  EXPECT_TRUE(g_reported.empty()) << "the old session's form 0xFF000800 must not reach it";
  Tick();
  Pass({&next});
  // Its own job and the retry the old result became both come back: the later form is reported.
  EXPECT_EQ(g_reported, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{next.context, 0xFF000802}}));
}

// An entity deleted while its result waits never claims it: the result goes after a bounded number
// of passes, so a later entity with its network id cannot be handed that form.
TEST_F(FormMaterializationSystemTest, AResultWhoseEntityIsGoneIsDroppedAfterItsPasses) {
  constexpr auto kPasses = TestSystem::kMaxUnclaimedPasses;
  FormEntity gone = MakeFormEntity(4, 2, 1), skipped = MakeFormEntity(5, 2, 1);
  Pass({&gone, &skipped});
  Tick();
  Pass({});
  // The pass above took the results, these add kPasses - 2, and the next one completes kPasses.
  // The limit must be at least 2, because the subtraction is unsigned and would otherwise wrap
  // around.
  for (std::uint32_t i = 0; i < kPasses - 2; ++i) Pass({});
  Pass({&skipped});  // still inside its passes: kept until now
  EXPECT_EQ(g_reported, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{skipped.context, 0xFF000801}}));
  for (std::uint32_t i = 0; i < 2 * kPasses; ++i) Pass({});
  FormEntity again = MakeFormEntity(4, 2, 1);
  // Marks the entity as already waiting, so the pass would hand it a kept result but does not
  // queue a new job.
  again.form.Requested = 1;
  Pass({&again});
  EXPECT_EQ(g_reported.size(), 1u) << "the deleted entity's form is gone";
}

// The binding's callbacks are called from managed code: nothing unwinds into it.
void ThrowingMaterialized(std::uint64_t, std::uint32_t) { throw std::runtime_error("managed side gone"); }

TEST_F(FormMaterializationSystemTest, TheBindingsCallbacksLetNoExceptionOut) {
  // The operand of noexcept is not evaluated, so nothing is called here: the check is on the type
  // of the function pointers. The update callback is tested below by making it throw.
  static_assert(noexcept(std::declval<TestSystem::NativeBinding>().beginUpdate(nullptr)));
  static_assert(noexcept(std::declval<TestSystem::NativeBinding>().endUpdate(nullptr)));
  system_.SetOnMaterialized(&ThrowingMaterialized);
  FormEntity e = MakeFormEntity(12, 1, 1);
  Pass({&e});
  Tick();
  ClearLines();
  Pass({&e});
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[FormMaterializationSystem] Exception in Update for entity RawEntity[" +
                                              std::to_string(static_cast<std::uint32_t>(e.context)) +
                                              "]: managed side gone"});
}

TEST_F(FormMaterializationSystemTest, FailedCreationIsRetriedABoundedNumberOfTimes) {
  FormEntity e = MakeFormEntity(5, 3, 1);
  const std::string id = std::to_string(FormJobId(e.metadata.NetId));
  // Four failures are prepared for three allowed attempts, so a fourth attempt would be visible as
  // another creation call instead of passing as a success.
  fake_.failingCreations = {1, 2, 3, 4};
  Pass({&e});
  // Six rounds are more than the attempts need. The extra ones show that after giving up, the
  // entity is neither requested nor logged again.
  for (int i = 0; i < 6; ++i) {
    Tick();
    Pass({&e});
  }
  EXPECT_EQ(fake_.createdTypes.size(), 3u);
  EXPECT_TRUE(g_reported.empty());
  const std::string failed = "4|[FormMaterialization] Creating a form of type 16 failed for jobId=" + id +
                             "; job dropped.";
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         failed, "0|[FormMaterialization] Requesting jobId=" + id + " again (attempt 2 of 3).",
                         failed, "0|[FormMaterialization] Requesting jobId=" + id + " again (attempt 3 of 3).",
                         failed, "3|[FormMaterialization] Giving up on jobId=" + id + " after 3 attempt(s)."}));

  // A retry that succeeds is reported like any result.
  FormEntity f = MakeFormEntity(6, 3, 1);
  // Three calls were made above, so number 4 is the first attempt for this entity and number 5 its
  // retry, which succeeds.
  fake_.failingCreations = {4};
  Pass({&f});
  Tick();
  Pass({&f});
  Tick();
  Pass({&f});
  EXPECT_EQ(g_reported.size(), 1u);
}

// --- the local player's spells ---

using Hly::ECS::Values::LocalSpellFormEntry;
using Keel::Control::LocalPlayerSpellFormsControl;
using Quenby::Native::LowLevel::AllocatorKind;
using Quenby::Native::Container::NativeList;

// Engine memory of the player, its base form, its spell list and spells with effect lists.
struct SpellWorld {
  std::array<std::uint8_t, 0x100> player{};
  std::array<std::uint8_t, 0x100> base{};
  std::deque<std::array<std::uint8_t, 0x100>> spells;
  // List nodes and spells refer to these blocks by address, so they are kept in deques, which do
  // not move their elements as more are added.
  std::deque<std::array<std::uint8_t, 0x20>> nodes, effectItems;

  template <typename T>
  static void Put(void* object, std::size_t offset, const T& value) {
    std::memcpy(static_cast<std::uint8_t*>(object) + offset, &value, sizeof value);
  }
  // The player block stores the address of the base block in this same object. A copy would still
  // point into the original, so the world has to be used where it was built.
  SpellWorld() { Put(player.data(), 0x50, static_cast<void*>(base.data())); }
  // Appends item to the list whose first node is embedded at first.
  void Append(void* first, void* item) {
    void* node = first;
    // An empty item pointer in the embedded node means an empty list, and the item goes straight
    // in there. Otherwise a new node is linked at the end: the first spell sits at base + 0xA0,
    // the second in nodes[0].
    if (ReadAt<void*>(node, 0) != nullptr) {
      while (ReadAt<void*>(node, 8) != nullptr) node = ReadAt<void*>(node, 8);
      auto& next = nodes.emplace_back();
      next.fill(0);
      Put(node, 8, static_cast<void*>(next.data()));
      node = next.data();
    }
    Put(node, 0, item);
  }
  void* AddSpell(std::uint32_t formId, std::uint32_t cost, std::vector<MagicEffectEntry> effects) {
    auto& spell = spells.emplace_back();
    spell.fill(0);
    Put(spell.data(), 0x10, formId);
    Put(spell.data(), 0x90, std::uint32_t{2});
    Put(spell.data(), 0x94, cost);
    Put(spell.data(), 0x9C, std::uint8_t{0x40});
    for (const auto& effect : effects) {
      auto& item = effectItems.emplace_back();
      item.fill(0);
      // The entry's fields have the order of the engine's effect item from 0x08 on, so one copy
      // fills them all and ends at 0x20, the size of the block.
      Put(item.data(), 0x08, effect);
      // The first node lies 8 bytes behind the list address 0x48 that the creation test sees
      // passed to the append function.
      Append(spell.data() + 0x50, item.data());
    }
    Append(base.data() + 0xA0, spell.data());
    return spell.data();
  }
};

class LocalPlayerSpellFormsTest : public FormMaterializationTest {
 protected:
  void TearDown() override {
    // The control goes before the base class shuts down the gate it was built on. The two lists
    // own native memory and are disposed by hand.
    forms_.reset();
    entries_.Dispose();
    effects_.Dispose();
    FormMaterializationTest::TearDown();
  }
  void Publish(NativeList<LocalSpellFormEntry>* entries, NativeList<MagicEffectEntry>* effects) {
    auto binding = forms_->GetNativeBinding();
    binding.publish(binding.context, entries, effects);
  }
  std::vector<LocalSpellFormEntry> Entries() const { return {entries_.begin(), entries_.end()}; }

  SpellWorld world_;
  std::unique_ptr<LocalPlayerSpellFormsControl> forms_ = std::make_unique<LocalPlayerSpellFormsControl>(gate_);
  NativeList<LocalSpellFormEntry> entries_{4, AllocatorKind::Cpp};
  NativeList<MagicEffectEntry> effects_{4, AllocatorKind::Cpp};
};

TEST_F(LocalPlayerSpellFormsTest, PublishesOnlyRunTimeSpellsWithTheirEffectSlices) {
  const MagicEffectEntry a{1, 2, 3, 4, 0, 5}, b{6, 7, 8, 9, 1, 10}, c{11, 12, 13, 14, 2, 15};
  world_.AddSpell(0x00012FCD, 5, {a});  // the game's own spell
  world_.AddSpell(0xFF000001, 20, {a, b});
  world_.AddSpell(0xFF000002, 30, {c, b, a});
  *player_ = world_.player.data();
  Tick();
  Publish(&entries_, &effects_);
  // The last two numbers are the start and length of the spell's slice in the shared effect list:
  // the first spell has 0 and 2, so the second starts at 2 and has 3, five effects in total.
  EXPECT_EQ(Entries(), (std::vector<LocalSpellFormEntry>{{0xFF000001, 20, 2, 0x40, 0, 2},
                                                         {0xFF000002, 30, 2, 0x40, 2, 3}}));
  const std::vector<MagicEffectEntry> effects(effects_.begin(), effects_.end());
  ASSERT_EQ(effects.size(), 5u);
  const std::vector<std::uint32_t> codes = {effects[0].EffectCode, effects[1].EffectCode, effects[2].EffectCode,
                                            effects[3].EffectCode, effects[4].EffectCode};
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{1, 6, 11, 6, 1}));
  EXPECT_EQ(effects[2].Range, 2);

  // No player: the snapshot is empty, and publishing empties the managed lists.
  *player_ = nullptr;
  // Publishing copies the snapshot of the last tick and does not look at the player itself, so a
  // changed player is seen only after another tick.
  Tick();
  Publish(&entries_, &effects_);
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(effects_.Count(), 0);
}

TEST_F(LocalPlayerSpellFormsTest, MissingListsAndListErrorsLeaveThePublishHarmless) {
  world_.AddSpell(0xFF000010, 1, {});
  *player_ = world_.player.data();
  Tick();
  Publish(nullptr, &effects_);
  Publish(&entries_, nullptr);  // the copy needs both lists
  EXPECT_TRUE(Entries().empty());

  NativeList<MagicEffectEntry> notCreated;
  Publish(&entries_, &notCreated);
  // A single line also shows that the two calls with a missing list were ignored without logging.
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].rfind("4|[LocalPlayerForms] Publishing was abandoned: ", 0), 0u) << Lines()[0];
  world_.AddSpell(0xFF000011, 1, {});
  Tick();  // the shared lock was released: the refresh can take it exclusively
  Publish(&entries_, &effects_);
  EXPECT_EQ(Entries().size(), 2u);
}

}  // namespace
