// The page bridge of the sub-process library on the renderer harness of the runtime stand-in: the
// `halyard` object of each script context, page messages and requests to the managed client, its
// answers and events, listeners, the members the interceptor makes and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hly/standin/cef.h"
#include "hly/standin/cef_wrapper.h"
#include "hly/standin/violations.h"
#include "hly/text.h"
#include "include/cef_app.h"
#include "overlay-child/src/PageApp.h"
#include "overlay-child/src/PageMessage.h"
#include "overlay/src/cef/CefProcessSetup.h"

namespace {

namespace cef = hly::standin::cef;
namespace r = hly::standin::cef::renderer;
using Halyard::Cef::Child::PageMessage::HeaderSize;

// These helpers fill r::Arg by position: kind, text, number, bytes. A field a kind does not use
// stays empty or 0, so a change to the order of those members would break all five.
r::Arg Text(std::u16string text) { return {r::Arg::Kind::String, std::move(text), 0, {}}; }
r::Arg Number(double value) { return {r::Arg::Kind::Number, {}, value, {}}; }
r::Arg Bytes(std::vector<std::uint8_t> bytes) { return {r::Arg::Kind::Bytes, {}, 0, std::move(bytes)}; }
r::Arg Recorder(std::u16string tag) { return {r::Arg::Kind::Recorder, std::move(tag), 0, {}}; }
// Stands for an object that contains itself, which JSON.stringify refuses. That is how a send
// member can be made to fail on its arguments alone.
r::Arg SelfReferencing() { return {r::Arg::Kind::SelfReferencing, {}, 0, {}}; }

// A page message region as the managed client writes "halyard.host".
std::vector<std::uint8_t> Host(std::uint64_t requestId, std::uint32_t kind, const std::string& name,
                               const std::string& payload) {
  // HeaderSize takes the name's length because the payload starts right after the header and name.
  // WriteHeader is not told the payload's length, so the payload simply runs to the end of the
  // region.
  std::vector<std::uint8_t> region(HeaderSize(static_cast<std::int32_t>(name.size())) + payload.size());
  Halyard::Cef::Child::PageMessage::WriteHeader(region.data(), requestId, kind, name);
  std::memcpy(region.data() + HeaderSize(static_cast<std::int32_t>(name.size())), payload.data(), payload.size());
  return region;
}

// One parsed page message. The strings are copies because the parser hands out views, and the
// results must outlive the message they were read from.
struct Page {
  std::uint64_t requestId = 0;
  std::uint32_t kind = 0;
  std::string name;
  std::string payload;
};

// Each test starts with a fresh harness and one context for the frame "main". It drives the bridge
// as a page would, through CallMember, Read and Assign, and as the browser side would, through
// DeliverToRenderer. Results are read back from the sent messages, the promise states and the
// warnings.
class PageBridge : public ::testing::Test {
 protected:
  // The order matters: old state and violations go first, then renderer mode is set before
  // CefExecuteProcess runs, and the context comes last, once a render process handler exists to be
  // told of it. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    cef::Reset();
    hly::standin::ClearViolations();
    r::SetRendererMode(true);
    // What the sub-process entry does: the process set-up with the page application.
    CefRefPtr<CefApp> setup = new Halyard::Cef::CefProcessSetup(new Halyard::Cef::Child::PageApp());
    // CefExecuteProcess returns -1 in the browser process and an exit code in a sub-process, so 0
    // shows that the call took the sub-process route.
    ASSERT_EQ(CefExecuteProcess(CefMainArgs(), setup, nullptr), 0);
    ASSERT_TRUE(r::HasRenderProcessHandler());
    main_ = r::CreateContext(u"main");
  }
  // The reset comes before the counts, since contexts still open at the end of a test hold live
  // objects. Anything left after it is a leaked reference, and each recorded violation fails the
  // test too.
  void TearDown() override {
    cef::Reset();
    // Every value, context and frame went back, and so did every bridge the wrapper made.
    EXPECT_EQ(r::LiveRendererObjects(), 0);
    EXPECT_EQ(cef::LiveWrapperObjects(), 0);
    for (const auto& v : hly::standin::Violations()) ADD_FAILURE() << "violation: " << v;
    hly::standin::ClearViolations();
  }
  // The "halyard.page" messages the frame sent, parsed.
  std::vector<Page> Sent(const std::u16string& frame = u"main") {
    // Reading empties the frame's queue, so a second call returns only what was sent since the
    // first. Tests rely on this to count the messages of one step.
    std::vector<Page> out;
    for (const auto& m : r::TakeSentToBrowser(frame)) {
      EXPECT_EQ(m.name, u"halyard.page");
      Halyard::Cef::Child::PageMessageHeader header{};
      std::string_view name;
      std::string_view payload;
      EXPECT_TRUE(m.region.has_value());
      // A message that is missing its region or does not parse has already failed the test above.
      // It is skipped because its header and views hold nothing usable, so the returned list can
      // be shorter than the queue.
      if (!m.region || !Halyard::Cef::Child::PageMessage::Parse(m.region->data(), m.region->size(), header, name, payload)) {
        continue;
      }
      out.push_back({header.requestId, header.kind, std::string(name), std::string(payload)});
    }
    return out;
  }
  int main_ = 0;
};

// Payload kinds seen here are 0 for text, 1 for bytes and 2 for JSON. Plain messages carry request
// id 0, while requests count up from 1, which is how an answer finds its promise.
TEST_F(PageBridge, MessagesAndRequestsLeaveAsPageMessages) {
  EXPECT_EQ(r::CallMember(main_, u"halyard.postMessage", {Text(u"chat"), Text(u"hi")}).exception, u"");
  EXPECT_EQ(r::CallMember(main_, u"halyard.postMessage", {Text(u"blob"), Bytes({1, 2, 3})}).exception, u"");
  const auto first = r::CallMember(main_, u"halyard.request", {Text(u"ask"), Text(u"q1")});
  const auto second = r::CallMember(main_, u"halyard.request", {Text(u"ask"), Text(u"q2")});
  // A send member takes its message name from what follows "send", so sendPing sends "Ping". Its
  // arguments always travel as one JSON array: none gives "[]", and 1 with "x" gives [1,"x"].
  EXPECT_EQ(r::CallMember(main_, u"halyard.sendPing", {}).exception, u"");
  EXPECT_EQ(r::CallMember(main_, u"halyard.sendMove", {Number(1), Text(u"x")}).exception, u"");
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].name, "chat");
  EXPECT_EQ(sent[0].kind, 0u);
  EXPECT_EQ(sent[0].payload, "hi");
  EXPECT_EQ(sent[0].requestId, 0u);
  EXPECT_EQ(sent[1].kind, 1u);
  EXPECT_EQ(sent[1].payload, std::string("\x01\x02\x03", 3));
  EXPECT_EQ(sent[2].requestId, 1u);
  EXPECT_EQ(sent[3].requestId, 2u);
  EXPECT_EQ(sent[4].name, "Ping");
  EXPECT_EQ(sent[4].kind, 2u);
  EXPECT_EQ(sent[4].payload, "[]");
  EXPECT_EQ(sent[5].payload, "[1,\"x\"]");

  // The answers resolve their promises by id; an id not pending does nothing.
  ASSERT_NE(first.promise, 0);
  EXPECT_EQ(r::PromiseState(first.promise), u"promise pending");
  // The answers come in reverse order, 2 before 1, with an unknown id 9 between them. This shows
  // that matching goes by id and not by order of arrival. DeliverToRenderer returns 1 even for id
  // 9, because the message is still handled.
  EXPECT_EQ(r::DeliverToRenderer(u"main", u"halyard.host", Host(2, 0, "ask", "a2")), 1);
  EXPECT_EQ(r::DeliverToRenderer(u"main", u"halyard.host", Host(9, 0, "ask", "a9")), 1);
  EXPECT_EQ(r::DeliverToRenderer(u"main", u"halyard.host", Host(1, 2, "ask", "[1]")), 1);
  EXPECT_EQ(r::PromiseState(second.promise), u"promise resolved \"a2\"");
  EXPECT_EQ(r::PromiseState(first.promise), u"promise resolved \"[1]\"");  // JSON text, not parsed
  // An answer to an unknown id is dropped silently, without a warning on the console.
  EXPECT_TRUE(r::Warnings(main_).empty());
}

// The table pairs each bad call with the exact text it throws. A call with no arguments gets the
// name message, so the name is checked before the payload. The queue is read once after all cases,
// so a single stray send from any of them fails the test.
TEST_F(PageBridge, EveryRefusalThrowsItsMessageAndSendsNothing) {
  // One past the limit: 65 ASCII characters are 65 bytes.
  const std::u16string longName(65, u'n');
  // The euro sign takes 3 bytes in UTF-8, so 22 of them make 66 bytes. A check that counted
  // characters would wrongly accept this name.
  std::u16string wide;
  for (int i = 0; i < 22; ++i) wide += u"\u20ac";  // 22 characters, 66 UTF-8 bytes
  struct Case {
    std::u16string member;
    std::vector<r::Arg> args;
    std::u16string exception;
  } cases[] = {
      {u"halyard.postMessage", {}, u"halyard takes a message name first"},
      {u"halyard.postMessage", {Number(3), Text(u"x")}, u"halyard takes a message name first"},
      {u"halyard.postMessage", {Text(u""), Text(u"x")}, u"halyard message names are 1 to 64 UTF-8 bytes"},
      {u"halyard.postMessage", {Text(wide), Text(u"x")}, u"halyard message names are 1 to 64 UTF-8 bytes"},
      {u"halyard.request", {Text(longName), Text(u"x")}, u"halyard message names are 1 to 64 UTF-8 bytes"},
      {u"halyard.postMessage", {Text(u"chat")}, u"halyard takes a name and one string or ArrayBuffer"},
      {u"halyard.postMessage", {Text(u"chat"), Number(1)}, u"halyard takes a name and one string or ArrayBuffer"},
      {u"halyard.postMessage", {Text(u"chat"), Text(u"a"), Text(u"b")},
       u"halyard takes a name and one string or ArrayBuffer"},
      {u"halyard.on", {Text(u"chat")}, u"halyard.on takes a name and a function"},
      {u"halyard.onChat", {Text(u"f")}, u"a halyard.on<Name> listener takes one function"},
      {u"halyard.onChat", {Recorder(u"f"), Recorder(u"g")}, u"a halyard.on<Name> listener takes one function"},
      {u"halyard.sendPing", {SelfReferencing()}, u"halyard could not serialise those arguments"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r::CallMember(main_, c.member, c.args).exception, c.exception) << hly::Utf16ToUtf8(c.member);
  }
  EXPECT_TRUE(Sent().empty());
  // The longest name allowed, exactly 64 bytes, goes through. It proves that the limit is
  // inclusive and that the refusals above did not leave the bridge unusable.
  EXPECT_EQ(r::CallMember(main_, u"halyard.postMessage", {Text(std::u16string(64, u'n')), Text(u"x")}).exception, u"");
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(PageBridge, TheInterceptorMakesSendAndOnMembersAndRefusesToReplaceThem) {
  EXPECT_FALSE(r::SameRead(main_, u"halyard.sendChat"));  // a new function on every read
  EXPECT_EQ(r::Read(main_, u"halyard.sendChat"), u"function sendChat");
  // The bare prefix has no name after it, so the interceptor makes nothing. "on" differs: it is a
  // real function that takes the name as an argument.
  EXPECT_EQ(r::Read(main_, u"halyard.send"), u"undefined");
  EXPECT_EQ(r::Read(main_, u"halyard.on"), u"function on");
  // Assigning to an intercepted name throws, while assigning to the read-only postMessage below
  // fails silently. That is why the latter needs a read afterwards to show that nothing changed.
  EXPECT_EQ(r::Assign(main_, u"halyard.onChat", Recorder(u"f")),
            u"halyard.send* and halyard.on* are supplied by the bridge and cannot be assigned");
  EXPECT_EQ(r::Assign(main_, u"halyard.postMessage", Recorder(u"f")), u"");
  EXPECT_EQ(r::Read(main_, u"halyard.postMessage"), u"function postMessage");  // read-only: kept
  // Names outside the two prefixes behave like ordinary properties, so a page may keep its own
  // values on the object.
  EXPECT_EQ(r::Assign(main_, u"halyard.extra", Number(5)), u"");
  EXPECT_EQ(r::Read(main_, u"halyard.extra"), u"5");
  EXPECT_EQ(r::Assign(main_, u"halyard", Number(1)), u"");
  EXPECT_EQ(r::Read(main_, u"halyard.on"), u"function on");  // the global stays
}

TEST_F(PageBridge, HostEventsReachTheirListenersOrWarnOncePerName) {
  // The later registration of a name replaces the earlier one.
  EXPECT_EQ(r::CallMember(main_, u"halyard.onChat", {Recorder(u"f")}).exception, u"");
  // onChat and on("Chat") share one entry, with the capital letter kept. Recorder f is therefore
  // replaced by g and must not appear in the calls below.
  EXPECT_EQ(r::CallMember(main_, u"halyard.on", {Text(u"Chat"), Recorder(u"g")}).exception, u"");
  EXPECT_EQ(r::CallMember(main_, u"halyard.on", {Text(u"blob"), Recorder(u"b")}).exception, u"");
  r::DeliverToRenderer(u"main", u"halyard.host", Host(0, 0, "Chat", "hello"));
  // A JSON array is spread into the listener's arguments, so [1,2] becomes g(1,2), whereas a text
  // payload arrives as one string and a bytes payload as one ArrayBuffer.
  r::DeliverToRenderer(u"main", u"halyard.host", Host(0, 2, "Chat", "[1,2]"));
  r::DeliverToRenderer(u"main", u"halyard.host", Host(0, 2, "Chat", "{\"a\":1}"));  // not an array: nothing
  r::DeliverToRenderer(u"main", u"halyard.host", Host(0, 1, "blob", "xyz"));
  r::DeliverToRenderer(u"main", u"halyard.host", Host(0, 0, "nobody", "a"));
  // A second event for the same unheard name, with another payload kind, adds no second warning:
  // the limit is per name.
  r::DeliverToRenderer(u"main", u"halyard.host", Host(0, 2, "nobody", "[]"));
  r::DeliverToRenderer(u"main", u"halyard.host", std::vector<std::uint8_t>(12, 0));  // too short: dropped
  // Recorder calls and console warnings land in one list in order. Comparing the whole list
  // therefore also proves that the object payload, the short region and the repeated name left no
  // trace.
  EXPECT_EQ(r::Warnings(main_), (std::vector<std::u16string>{
                                    u"called g(\"hello\")", u"called g(1,2)", u"called b(ArrayBuffer[3])",
                                    u"halyard: nothing is listening for 'nobody'. Said once per name."}));
  // Messages of other names are not the bridge's.
  EXPECT_EQ(r::DeliverToRenderer(u"main", u"halyard.other", std::nullopt), 0);
}

TEST_F(PageBridge, EachFrameHasItsBridgeAndAReleasedContextDropsItsMessages) {
  // A second frame with its own context, alive at the same time as main. The same event name goes
  // to both, and only the child has a listener for it.
  const int child = r::CreateContext(u"child");
  const auto request = r::CallMember(main_, u"halyard.request", {Text(u"ask"), Text(u"q")});
  EXPECT_EQ(r::CallMember(child, u"halyard.on", {Text(u"tick"), Recorder(u"c")}).exception, u"");
  r::DeliverToRenderer(u"child", u"halyard.host", Host(0, 0, "tick", "1"));
  r::DeliverToRenderer(u"main", u"halyard.host", Host(0, 0, "tick", "2"));
  EXPECT_EQ(r::Warnings(child), (std::vector<std::u16string>{u"called c(\"1\")"}));
  EXPECT_EQ(r::Warnings(main_),
            (std::vector<std::u16string>{u"halyard: nothing is listening for 'tick'. Said once per name."}));
  // A released context's frame has no bridge: its answer is dropped and the promise stays pending.
  r::ReleaseContext(main_);
  // The result is still 1: the message counts as handled although no bridge is left to take it.
  EXPECT_EQ(r::DeliverToRenderer(u"main", u"halyard.host", Host(1, 0, "ask", "a")), 1);
  EXPECT_EQ(r::PromiseState(request.promise), u"promise pending");
  // A new context of the frame starts its requests from 1 again.
  const int reloaded = r::CreateContext(u"main");
  // Drains the request sent before the release, which is still in main's queue. Without this the
  // size check below would see two messages.
  Sent();
  r::CallMember(reloaded, u"halyard.request", {Text(u"ask"), Text(u"again")});
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].requestId, 1u);
}

TEST_F(PageBridge, WithoutJsonTheSendMembersCannotSerialise) {
  // The context from SetUp already exists, so the switch is set first and a new context is made
  // under it. That context cannot turn arguments into JSON, so even a plain number is refused and
  // nothing is sent.
  r::SetJsonMissing(true);
  const int plain = r::CreateContext(u"plain");
  EXPECT_EQ(r::CallMember(plain, u"halyard.sendPing", {Number(1)}).exception,
            u"halyard could not serialise those arguments");
  EXPECT_TRUE(Sent(u"plain").empty());
}

// The hit-test reporter of each context: the hidden native function, the page script run in the
// frame, the answers it sends and the overlay's cursor and blur reaching the page's functions.
TEST_F(PageBridge, TheHitTestReporterAnswersAndTheOverlaysPointsReachThePage) {
  EXPECT_EQ(r::GlobalAttributes(main_, u"__halyard_hittest"), u"readonly dontenum dontdelete ");
  // Creating the context in SetUp ran one script in its frame, without any call from the page.
  const auto scripts = r::TakeExecutedScripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].frame, u"main");
  EXPECT_EQ(scripts[0].url, u"https://page.invalid/main");
  EXPECT_EQ(scripts[0].startLine, 0);
  EXPECT_NE(scripts[0].code.find(u"__halyard_cursor"), std::u16string::npos);

  EXPECT_EQ(r::CallMember(main_, u"__halyard_hittest", {Text(u"yes")}).exception, u"");  // a string's truth
  EXPECT_EQ(r::CallMember(main_, u"__halyard_hittest", {Text(u"")}).exception, u"");
  EXPECT_EQ(r::CallMember(main_, u"__halyard_hittest", {Text(u"a"), Text(u"b")}).exception,
            u"__halyard_hittest is ours and takes one boolean");
  // Read directly and not through Sent, which expects page messages. Only two answers are there,
  // so the refused call with two arguments sent nothing.
  const auto answers = r::TakeSentToBrowser(u"main");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].name, u"halyard.hittest");
  // An answer is four bytes with the truth value in the first: 1 for true, 0 for false.
  EXPECT_EQ(answers[0].region, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(answers[1].region, (std::vector<std::uint8_t>{0, 0, 0, 0}));

  // What the embedded script defines, played by recorders (the model runs no script).
  ASSERT_EQ(r::SetGlobalRecorder(main_, u"__halyard_cursor"), u"");
  ASSERT_EQ(r::SetGlobalRecorder(main_, u"__halyard_blur"), u"");
  // Builds a region with x in bytes 0 to 3 and y in bytes 4 to 7. The rest is filled with 0xAB, so
  // a reader that took its numbers from the wrong place would show odd values. The size must be at
  // least 8, or the copies would run past the end.
  const auto point = [](std::int32_t x, std::int32_t y, std::size_t size) {
    std::vector<std::uint8_t> region(size, 0xAB);
    std::memcpy(region.data(), &x, 4);
    std::memcpy(region.data() + 4, &y, 4);
    return region;
  };
  EXPECT_EQ(r::DeliverToRenderer(u"main", u"halyard.cursor", point(-1, 7, 8)), 1);
  EXPECT_EQ(r::DeliverToRenderer(u"main", u"halyard.cursor", point(10, 20, 12)), 1);  // read from its first 8
  // Four bytes cannot hold both coordinates, so the page's function is not called, yet the message
  // still counts as handled.
  EXPECT_EQ(r::DeliverToRenderer(u"main", u"halyard.cursor", std::vector<std::uint8_t>(4, 0)), 1);  // ignored
  EXPECT_EQ(r::DeliverToRenderer(u"main", u"halyard.blur", std::nullopt), 1);
  EXPECT_EQ(r::Warnings(main_), (std::vector<std::u16string>{u"called __halyard_cursor(-1,7)",
                                                              u"called __halyard_cursor(10,20)",
                                                              u"called __halyard_blur()"}));
}

}  // namespace
