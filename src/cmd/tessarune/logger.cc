#include "cmd/tessarune/logger.h"

namespace tessarune::cmd {

ProcessLogger newLogger() {
  auto sink = obs::NewSink(std::make_shared<obs::FdWriter>(2));
  auto level = obs::NewLevelVar(obs::LevelFromEnv().value_or(logging::kInfo));
  return {obs::New(sink, level), level, sink};
}

}  // namespace tessarune::cmd
