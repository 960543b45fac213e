/*
 * Drives actions and log calls through a Logger into an in-memory destination, then checks the
 * JSON objects that arrive there. The main subject is numbering: a start, a log call, a child and
 * an end each use up the next place of their action, so the expected levels depend on the exact
 * order of calls in a test. The last two tests turn to field validators and declared types, which
 * check messages after they were logged.
 */
#include "platform/structlog/action.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace platform::structlog {
namespace {

using namespace platform::literals;

class ActionTest : public ::testing::Test {
 protected:
  ActionTest() : mem_(std::make_shared<MemoryDestination>()) { logger_.add_destination(mem_); }
  std::vector<Json> logged() {
    std::vector<Json> r;
    for (const auto& m : mem_->messages()) r.push_back(*m);
    return r;
  }
  Logger logger_;
  std::shared_ptr<MemoryDestination> mem_;
};

// A destination that takes no routine messages.
class PlainDestination : public MemoryDestination {
 public:
  bool takes_routine() const override { return false; }
};

// A routine child is left out where routine messages are not taken, and
// the places after it stay where they are everywhere.
TEST_F(ActionTest, RoutineChildrenKeepTheirPlaces) {
  auto plain = std::make_shared<PlainDestination>();
  logger_.add_destination(plain);
  {
    Action a = Action::start("outer", {}, nullptr, &logger_);
    a.child("inner").finish();
    // No logger is named here; the poll messages still arrive in mem_, which is attached to
    // logger_, so the action takes its parent's.
    Action poll = Action::start_routine("poll", {}, &a);
    EXPECT_FALSE(a.routine());
    EXPECT_TRUE(poll.routine());
    // child() takes no routine flag: this action is routine because its parent is, and so its two
    // messages are missing from the plain list below.
    poll.child("inner").finish();
    poll.finish();
    a.finish();
  }
  auto levels = [](const std::vector<MessagePtr>& ms) {
    std::vector<std::pair<std::string, std::vector<int>>> r;
    for (const auto& m : ms)
      r.emplace_back((*m)["action_type"], (*m)["task_level"].get<std::vector<int>>());
    return r;
  };
  using L = std::vector<std::pair<std::string, std::vector<int>>>;
  // The poll holds place 3 though none of its messages get here, so the list goes from {2, 2}
  // straight to {4}.
  EXPECT_EQ(levels(plain->messages()),
            (L{{"outer", {1}}, {"inner", {2, 1}}, {"inner", {2, 2}}, {"outer", {4}}}));
  EXPECT_EQ(levels(mem_->messages()), (L{{"outer", {1}},
                                         {"inner", {2, 1}},
                                         {"inner", {2, 2}},
                                         {"poll", {3, 1}},
                                         {"inner", {3, 2, 1}},
                                         {"inner", {3, 2, 2}},
                                         {"poll", {3, 3}},
                                         {"outer", {4}}}));
}

TEST_F(ActionTest, LevelsFollowNesting) {
  {
    Action a = Action::start("outer", {{"size", 10}}, nullptr, &logger_);
    a.log("outer:note", {{"n", 1}});
    {
      Action c = a.child("inner");
      c.log("inner:note");
      // These fields wait for the end message: the result is looked for in message 4, the inner
      // action's "succeeded" one.
      c.add_success_fields({{"result", "ok"}});
      c.finish();
    }
    a.finish();
  }
  log_message("alone", {{"x", "y"_b}}, nullptr, &logger_);

  auto ms = logged();
  ASSERT_EQ(ms.size(), 7u);
  struct Want {
    std::vector<int> level;
    const char* kind;
    const char* type;
    const char* status;
  };
  // The note takes place 2 and the inner action place 3, below which it counts from 1 again; the
  // outer end then takes 4. A null status marks a plain message, for which no status is checked.
  const Want want[] = {
      {{1}, "action_type", "outer", "started"},
      {{2}, "message_type", "outer:note", nullptr},
      {{3, 1}, "action_type", "inner", "started"},
      {{3, 2}, "message_type", "inner:note", nullptr},
      {{3, 3}, "action_type", "inner", "succeeded"},
      {{4}, "action_type", "outer", "succeeded"},
      {{1}, "message_type", "alone", nullptr},
  };
  for (size_t i = 0; i < ms.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ms[i]["task_level"].get<std::vector<int>>(), want[i].level);
    EXPECT_EQ(ms[i][want[i].kind], want[i].type);
    if (want[i].status) {
      EXPECT_EQ(ms[i]["action_status"], want[i].status);
    }
    EXPECT_TRUE(ms[i]["timestamp"].is_number_float());
  }
  // Messages 0 to 5 belong to the outer task, child included; message 6 had no parent and so has a
  // task of its own.
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(ms[i]["task_uuid"], ms[0]["task_uuid"]);
  EXPECT_NE(ms[6]["task_uuid"], ms[0]["task_uuid"]);
  EXPECT_EQ(ms[0]["size"], 10);
  EXPECT_EQ(ms[4]["result"], "ok");
  EXPECT_TRUE(ms[6]["x"].is_binary());  // bytes stay bytes until written out
  EXPECT_EQ(ms[0]["task_uuid"].get<std::string>().size(), 36u);
}

// Each of the four actions writes a start and exactly one end, giving 8 messages with the ends at
// indexes 1, 3, 5 and 7.
TEST_F(ActionTest, FailuresAndUnfinishedActions) {
  {
    Action a = Action::start("op", {}, nullptr, &logger_);
    a.finish(std::make_exception_ptr(KeyError("no such child")));
    a.finish();  // a second end is ignored
  }
  try {
    Action a = Action::start("unwound", {}, nullptr, &logger_);
    // The unwinding destroys the action before the catch block runs, and its destructor writes the
    // failed end.
    throw std::runtime_error("boom");
  } catch (const std::exception&) {
  }
  { Action a = Action::start("quiet", {}, nullptr, &logger_); }
  {
    Action a = Action::start("std", {}, nullptr, &logger_);
    a.finish(std::out_of_range("far"));
  }

  auto ms = logged();
  ASSERT_EQ(ms.size(), 8u);
  EXPECT_EQ(ms[1]["action_status"], "failed");
  EXPECT_EQ(ms[1]["exception"], "KeyError");
  EXPECT_EQ(ms[1]["reason"], "no such child");
  EXPECT_EQ(ms[3]["action_type"], "unwound");
  EXPECT_EQ(ms[3]["action_status"], "failed");
  EXPECT_EQ(ms[5]["action_status"], "succeeded");
  EXPECT_EQ(ms[7]["exception"], "std::out_of_range");
  EXPECT_EQ(ms[7]["reason"], "far");
}

// The caller's task_level and message_type lose to the logger's own values, while the unreserved k
// passes through.
TEST_F(ActionTest, CallerFieldsCannotReplaceFixedOnes) {
  log_message("m", {{"task_level", "bogus"}, {"message_type", "other"}, {"k", 1}}, nullptr,
              &logger_);
  Json m = logged().at(0);
  EXPECT_EQ(m["message_type"], "m");
  EXPECT_EQ(m["task_level"], Json({1}));
  EXPECT_EQ(m["k"], 1);
}

TEST(ActionNoDestination, KeepsLevelsWithoutWriting) {
  Logger logger;
  Action a = Action::start("a", {}, nullptr, &logger);
  a.log("m");
  auto mem = std::make_shared<MemoryDestination>();
  logger.add_destination(mem);
  // The start took place 1 and "m" place 2 with nobody listening, so this one is at 3 and is the
  // only message recorded.
  a.log("m2");
  ASSERT_EQ(mem->messages().size(), 1u);
  EXPECT_EQ((*mem->messages()[0])["task_level"], Json({3}));
}

TEST(Validators, MessagesNameValueAndExpectation) {
  auto v = validateInstanceOf({FieldKind::text});
  EXPECT_NO_THROW(v(Json("x")));
  try {
    v(Json(5));
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "5 not an instance of text");
  }
  auto n = validateInstanceOf({FieldKind::number, FieldKind::null});
  EXPECT_NO_THROW(n(Json(3)));
  EXPECT_NO_THROW(n(Json()));
  EXPECT_THROW(n(Json("3")), ValidationError);
  try {
    n(Json("3"));
  } catch (const ValidationError& e) {
    // Several kinds are listed in parentheses, a single one stands bare as above; number prints as
    // float and null as None.
    EXPECT_STREQ(e.what(), "\"3\" not an instance of (float, None)");
  }
  auto s = validateSetMembership({Json("SDMF"), Json("MDMF")});
  EXPECT_NO_THROW(s(Json("MDMF")));
  try {
    s(Json("CHK"));
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "\"CHK\" not in {\"SDMF\", \"MDMF\"}");
  }
}

TEST(MessageAndActionTypes, LogAndValidateTheirFields) {
  Logger logger;
  auto mem = std::make_shared<MemoryDestination>();
  logger.add_destination(mem);
  MessageType spent("plugin:spent",
                    {{"count", validateInstanceOf({FieldKind::integer}), "passes"}});
  ActionType put("plugin:put", {{"path", validateInstanceOf({FieldKind::text}), ""}},
                 {{"code", validateInstanceOf({FieldKind::integer}), ""}});
  spent({{"count", 3}}, nullptr, &logger);
  {
    Action a = put({{"path", "/x"}}, nullptr, &logger);
    // Neither this call nor the logging checks the value; the wrong type shows only when
    // validate() is given the end message, which is written as the scope closes.
    a.add_success_fields({{"code", "200"}});
  }
  auto ms = mem->messages();
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_NO_THROW(spent.validate(*ms[0]));
  EXPECT_NO_THROW(put.validate(*ms[1]));
  EXPECT_THROW(put.validate(*ms[2]), ValidationError);  // "200" is text
  try {
    spent.validate(Json{{"message_type", "plugin:spent"}});
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "missing field count");
  }
}

}  // namespace
}  // namespace platform::structlog
