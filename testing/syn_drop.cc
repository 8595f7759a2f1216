/*
 * Starts the world's syn-drop command on the given address and port; the listener holds the
 * process, so it runs as long as the listener lives.
 */
#include "testing/syn_drop.h"

#include <cstdlib>

namespace vindle::test {

Result<std::unique_ptr<SynDropListener>> SynDropListener::Start(
    const std::string& address, int port) {
  std::string error;
  auto process = test::WorldProcess::Start(
      {"syn-drop", "--bind", address, "--port", std::to_string(port)},
      /*wait_for_line=*/true, &error);
  if (process == nullptr) return Error(error);
  auto listener = std::make_unique<SynDropListener>();
  // The first line the process prints is the port it actually bound, which is the free port chosen
  // when 0 was asked.
  listener->port_ = std::atoi(process->first_line().c_str());
  listener->address_ = address;
  listener->process_ = std::move(process);
  return listener;
}

}  // namespace vindle::test
