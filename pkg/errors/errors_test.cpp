#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Kept out of line so that it has a stack frame of its own; inlined, frames[0] could name the
// calling test instead.
[[gnu::noinline]] errors::Error MakeWithStack() { return errors::WithStack("boom"); }

TEST(Errors, AbsentErrorIsSuccess) {
  errors::Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(e.HasStack());
  // Wrapping an absent error gives an absent one, so success cannot turn into failure by gaining
  // context.
  EXPECT_FALSE(errors::Wrap(e, "ctx"));
}

TEST(Errors, WrapJoinsTextsAndKeepsCauseReachable) {
  auto cause = errors::New("connection refused");
  auto outer = errors::Wrap(errors::Wrap(cause, "dial"), "failed to query active VINs");
  EXPECT_EQ(outer.Text(), "failed to query active VINs: dial: connection refused");
  EXPECT_TRUE(outer.Is(cause));
  EXPECT_EQ(outer.Unwrap().Unwrap().Text(), "connection refused");
  // Identity, not text: an equal text is another error.
  EXPECT_FALSE(outer.Is(errors::New("connection refused")));
}

TEST(Errors, StackIsRecordedOnlyByTheStackConstructors) {
  auto e = MakeWithStack();
  ASSERT_TRUE(e.HasStack());
  auto frames = e.Stack();
  ASSERT_FALSE(frames.empty());
  EXPECT_LE(frames.size(), static_cast<size_t>(errors::kMaxStackFrames));
  EXPECT_NE(frames[0].function.find("MakeWithStack"), std::string::npos) << frames[0].function;
  EXPECT_NE(frames[0].file.find("errors_test.cpp"), std::string::npos) << frames[0].file;
  EXPECT_GT(frames[0].line, 0);

  // A plain wrapper around an error with a stack has none of its own.
  EXPECT_FALSE(errors::Wrap(e, "ctx").HasStack());
  EXPECT_FALSE(errors::New("x").HasStack());
  auto w = errors::WrapWithStack(errors::New("inner"), "outer");
  EXPECT_TRUE(w.HasStack());
  EXPECT_EQ(w.Text(), "outer: inner");
}

// Every thread resolves through the one shared lookup, so its use must be serialised: many
// threads resolving stacks at once all get the frames one thread alone gets (the sanitizer
// trees catch a race on the shared state).
TEST(Errors, StacksResolvedOnManyThreadsAtOnceAgree) {
  const std::vector<errors::Frame> alone = MakeWithStack().Stack();
  ASSERT_FALSE(alone.empty());
  std::vector<std::vector<errors::Frame>> seen(8);
  std::vector<std::thread> threads;
  for (auto& frames : seen) {
    threads.emplace_back([&frames] { frames = MakeWithStack().Stack(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& frames : seen) {
    ASSERT_FALSE(frames.empty());
    // The innermost frames are the same code; the outer ones are each thread's own start.
    EXPECT_EQ(frames[0].function, alone[0].function);
    EXPECT_EQ(frames[0].file, alone[0].file);
    EXPECT_EQ(frames[0].line, alone[0].line);
  }
}

}  // namespace
