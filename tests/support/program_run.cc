/*
 * Wraps process::Child and process::run for tests. A program that cannot be started or waited for
 * becomes a failed expectation, after which the test goes on with a fallback value.
 */
#include "support/program_run.h"

#include <gtest/gtest.h>

namespace tessarune::testing {

std::unique_ptr<process::Child> StartProgram(std::vector<std::string> argv,
                                             std::map<std::string, std::string> env) {
  auto child = process::Child::start(process::Spec{.argv = std::move(argv),
                                                   .env = std::move(env),
                                                   .in = process::Stdio::null,
                                                   .out = process::Stdio::inherit,
                                                   .err = process::Stdio::inherit});
  // The message is evaluated only when the expectation fails, so error() is not called on a
  // success.
  EXPECT_TRUE(child) << child.error().message();
  return child ? std::move(*child) : nullptr;
}

Ended RunProgram(std::vector<std::string> argv, std::map<std::string, std::string> env, Duration limit) {
  auto [ctx, cancel] = with_timeout(Context(), limit);
  auto out = process::run(ctx, process::Spec{.argv = std::move(argv), .env = std::move(env)});
  EXPECT_TRUE(out) << out.error().message();
  if (!out) return {};
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
  return {out->status.exited() ? out->status.code : 128 + out->status.signal, out->err};
}

int ExitCode(process::Child& child, Duration limit) {
  auto [ctx, cancel] = with_timeout(Context(), limit);
  auto status = child.wait(ctx);
  EXPECT_TRUE(status) << status.error().message();
  // An end by a signal gives -1 without failing the expectation above.
  return status && status->exited() ? status->code : -1;
}

}  // namespace tessarune::testing
