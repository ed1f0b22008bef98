/*
 * Drives a Lifecycle through its setters and checks what each call leaves behind: the stored
 * state, a log line and an event in every subscriber's queue. The later tests turn to
 * WaitForState, which registers a queue under the given name, checks the current state and then
 * receives events until kind and value match. Those tests run the wait on a second thread while
 * the test thread plays the setter. AwaitSubscriber puts the two in order where a test needs the
 * waiter registered first.
 */
#include "vesklib/edgeapp/lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <unistd.h>
#include <future>
#include <thread>

#include "tests/support/log_capture.h"

namespace vesk::edgeapp {
namespace {

using namespace std::chrono_literals;

template <class R>
std::string ToJson(const R& r) {
  std::string out;
  json::Writer w(out);
  WriteJson(w, r);
  return out;
}

// Runs WaitForState on its own thread; the future becomes ready when it returns.
std::future<void> WaitAsync(Lifecycle& lc, std::string kind, std::string state) {
  // The lambda holds lc by reference, so the Lifecycle must outlive the future. A future from
  // std::async blocks in its destructor until the thread ends, so declaring it after lc gives the
  // right order. The price is that a wait which never ends hangs the test there, even after a
  // failed assertion.
  return std::async(std::launch::async, [&lc, kind, state] { lc.WaitForState("main", kind, state); });
}

// Waits until the waiter has registered its queue, so the next change reaches it.
void AwaitSubscriber(const Lifecycle& lc, const std::string& name) {
  // Polls for about two seconds at least before giving up. The assertion below returns from this
  // helper only, so a calling test carries on after a failure.
  for (int i = 0; i < 2000 && !lc.HasSubscriber(name); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(lc.HasSubscriber(name));
}

TEST(LifecycleTest, InitialStatesAndReport) {
  auto lc = NewAppLifecycle();
  // The fields run in the order app, connection, config, auth, last error text, last error code,
  // the same order as the JSON keys below.
  EXPECT_EQ(lc->GetAllStates(), (AppStates{"STARTING", "NA", "NOT_CONFIGURED", "NA", "", ""}));
  EXPECT_EQ(ToJson(lc->GetAllStates()),
            R"({"app":"STARTING","connection":"NA","config":"NOT_CONFIGURED","auth":"NA",)"
            R"("last_error_text":"","last_error_code":""})");
  EXPECT_EQ(lc->PreviousAppState(), "");
}

TEST(LifecycleTest, SettersStoreLogAndPublish) {
  log::ScopedCapture capture(log::Level::kDebug);
  Lifecycle lc;
  // The subscription has to come before the setters, since a queue gets only later changes. Ten
  // places hold the five events sent here without a drop.
  auto events = lc.Subscribe("watcher", 10);
  lc.SetAppState("NOT_CONFIGURED", {{"reason", "boot"}});
  lc.SetAppState("RUNNING");
  lc.SetConfigState("CONFIGURED");
  lc.SetAuthState("AUTHENTICATED");
  lc.SetConnectionState("connected-any-text");

  // The app state went STARTING, NOT_CONFIGURED, RUNNING, so the previous one is NOT_CONFIGURED.
  // The config, auth and connection setters called afterwards leave it alone.
  EXPECT_EQ(lc.PreviousAppState(), "NOT_CONFIGURED");
  EXPECT_EQ(lc.GetAllStates(), (AppStates{"RUNNING", "connected-any-text", "CONFIGURED", "AUTHENTICATED", "", ""}));

  struct Want {
    const char* type;
    const char* state;
    std::map<std::string, std::string> params;
  } want[] = {
      {"STATE", "NOT_CONFIGURED", {{"reason", "boot"}}}, {"STATE", "RUNNING", {}},
      {"CONFIG_STATE", "CONFIGURED", {}},                 {"AUTH_STATE", "AUTHENTICATED", {}},
      {"CONNECTION_STATE", "connected-any-text", {}},
  };
  for (const auto& w : want) {
    // The setters ran on this thread and have already queued their events, so a receive that does
    // not wait is enough. Events come out in the order of the calls.
    auto e = events->TryReceive();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Type, w.type);
    EXPECT_EQ(e->State, w.state);
    EXPECT_EQ(e->Name, "");
    EXPECT_EQ(e->Info, "sys");
    EXPECT_EQ(e->Params, w.params);
  }
  for (const char* line : {"<sysEvt> New APP state = RUNNING", "<sysEvt> New CONFIG state = CONFIGURED",
                           "<sysEvt> New AUTH state = AUTHENTICATED",
                           "<sysEvt> New CONNECTION state = connected-any-text"}) {
    EXPECT_TRUE(capture.sink().Contains(line)) << line;
  }
}

TEST(LifecycleTest, FullSubscriberLosesEventWithBusyLine) {
  log::ScopedCapture capture(log::Level::kDebug);
  Lifecycle lc;
  auto events = lc.Subscribe("slow", 1);
  lc.SetConfigState("CONFIGURED");  // fills the queue
  struct Case {
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*set)(Lifecycle&);
    const char* line;
    // A lost app state is logged as a warning, while the other three kinds are logged at debug
    // level. Capturing at debug level is therefore needed to see all four.
    const char* level_tag;
  } cases[] = {
      {[](Lifecycle& l) { l.SetAppState("RUNNING"); }, "<sysEvt> State listener slow is busy , event dropped", "WARN"},
      {[](Lifecycle& l) { l.SetConfigState("NOT_CONFIGURED"); },
       "<sysEvt> Config state listener slow is busy , event dropped", "DEBU"},
      {[](Lifecycle& l) { l.SetAuthState("AUTHENTICATED"); },
       "<sysEvt> Auth state listener slow is busy , event dropped", "DEBU"},
      {[](Lifecycle& l) { l.SetConnectionState("CONNECTED"); },
       "<sysEvt> Connection state listener slow is busy , event dropped", "DEBU"},
  };
  for (const auto& c : cases) {
    // Without this the line count below would include the lines of earlier cases.
    capture.sink().Clear();
    c.set(lc);
    auto lines = capture.sink().Lines();
    ASSERT_EQ(lines.size(), 2u) << c.line;  // the "New ... state" line and the busy line
    EXPECT_NE(lines[1].find(c.line), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(c.level_tag), std::string::npos) << lines[1];
  }
  // The states were stored all the same; the queue still holds only the first event.
  EXPECT_EQ(lc.GetAllStates(), (AppStates{"RUNNING", "CONNECTED", "NOT_CONFIGURED", "AUTHENTICATED", "", ""}));
  EXPECT_EQ(events->size(), 1u);
  // A full queue refuses the new event and keeps the old one, so the first CONFIGURED is still
  // there after four more changes.
  EXPECT_EQ(events->TryReceive()->State, "CONFIGURED");
}

TEST(LifecycleTest, SubscribeReplacesAndUnsubscribeLeavesQueueOpen) {
  Lifecycle lc;
  auto first = lc.Subscribe("x", 5);
  // A second subscription under the same name takes the place of the first, so the auth event goes
  // to the second queue alone.
  auto second = lc.Subscribe("x", 5);
  lc.SetAuthState("AUTHENTICATED");
  EXPECT_EQ(first->size(), 0u);
  EXPECT_EQ(second->size(), 1u);
  lc.Unsubscribe("x");
  EXPECT_FALSE(lc.HasSubscriber("x"));
  // The receiver keeps its queue after unsubscribing: it stays open with its one unread event, and
  // the next change adds nothing to it.
  EXPECT_FALSE(second->closed());
  lc.SetAuthState("NOT_AUTHENTICATED");
  EXPECT_EQ(second->size(), 1u);
}

TEST(LifecycleTest, WaitReturnsAtOnceWhenStateMatchesAndLeavesNoSubscriber) {
  log::ScopedCapture capture(log::Level::kDebug);
  Lifecycle lc;
  lc.SetConfigState("CONFIGURED");
  // This runs on the test thread with no setter to wake it, so it returns only if the current
  // state is checked before receiving.
  lc.WaitForState("main", "CONFIG_STATE", "CONFIGURED");
  EXPECT_FALSE(lc.HasSubscriber("main"));
  // The line gives the app state as the current one even when the wait is for another kind, hence
  // STARTING here although the config state is CONFIGURED.
  EXPECT_TRUE(capture.sink().Contains("<sysEvt> Waiting for state = CONFIGURED , current state = STARTING"));

  struct Case {
    const char* kind;
    const char* state;
  } cases[] = {{"STATE", "STARTING"}, {"CONNECTION_STATE", "NA"}, {"AUTH_STATE", "NA"}};
  for (const auto& c : cases) {
    lc.WaitForState("main", c.kind, c.state);
    EXPECT_FALSE(lc.HasSubscriber("main"));
  }
}

TEST(LifecycleTest, WaitNeedsKindAndValueToMatch) {
  Lifecycle lc;
  auto done = WaitAsync(lc, "CONFIG_STATE", "CONFIGURED");
  AwaitSubscriber(lc, "main");
  lc.SetAppState("CONFIGURED");        // right value, wrong kind
  lc.SetConfigState("configured");     // right kind, value differs in case
  // Neither change may end the wait. Since the waiter is registered by now, both events have
  // reached its queue, and 50 ms gives it time to reject them.
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  lc.SetConfigState("CONFIGURED");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(lc.HasSubscriber("main"));
}

TEST(LifecycleTest, WaitForUnknownKindNeverMatchesAtOnce) {
  // No setter publishes such a kind, so the wait never ends: prove it in a child process
  // that a timer signal stops while it still waits.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test binary afresh for the child, so the endless wait and the
  // signal cannot touch this process.
  EXPECT_EXIT(
      {
        Lifecycle lc;
        lc.SetAppState("STARTING");
        ualarm(200000, 0);
        lc.WaitForState("main", "OTHER_STATE", "STARTING");
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGALRM), "");
}

TEST(LifecycleTest, ChangeBetweenCheckAndReceiveIsSeen) {
  // Many rounds of a waiter racing a setter: registration before the check means no
  // round can miss the change.
  for (int round = 0; round < 200; ++round) {
    // A new object each round starts at NOT_CONFIGURED. Reusing one would let every later wait
    // match at once and race nothing.
    Lifecycle lc;
    auto done = WaitAsync(lc, "CONFIG_STATE", "CONFIGURED");
    // AwaitSubscriber is left out so that this call can land at any point of the wait. A change
    // before the check is seen in the stored state, and one after it is already in the registered
    // queue.
    lc.SetConfigState("CONFIGURED");
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "round " << round;
  }
}

TEST(LifecycleTest, RecordsWriteEveryKeyAndReadBack) {
  ButtonActionResponse r{"cmd.app.factory_reset", "ok", "config", "", ""};
  EXPECT_EQ(ToJson(r),
            R"({"op":"cmd.app.factory_reset","op_status":"ok","next":"config","error_code":"","error_text":""})");
  ButtonActionResponse back;
  ASSERT_TRUE(json::Unmarshal(ToJson(r), back).ok());
  EXPECT_EQ(back, r);

  AppStates s;
  // Keys match whatever their case, and an unknown key such as "extra" is ignored.
  ASSERT_TRUE(json::Unmarshal(R"({"APP":"RUNNING","auth":"NA","extra":1})", s).ok());
  EXPECT_EQ(s.App, "RUNNING");
  EXPECT_EQ(s.Auth, "NA");
  // A number is not converted to text, so it fails the read.
  EXPECT_FALSE(json::Unmarshal(R"({"app":5})", s).ok());
}

}  // namespace
}  // namespace vesk::edgeapp
