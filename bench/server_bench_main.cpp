// Runs the local server alone for load tests: serves --bundle with the project's logos for the
// game origin --game-url until SIGINT or SIGTERM.
// It writes the controller origin (which holds the secret) only to --origin-file, created for its
// owner alone, and prints just the port, so that the secret never reaches the console.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "launcher/server/server.h"

int main(int argc, char** argv) {
  std::string bundle, origin_file, game_url = palvorn::config::DEFAULT_GAME_URL;
  palvorn::server::ServerTuning tuning;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--bundle") bundle = argv[i + 1];
    if (name == "--origin-file") origin_file = argv[i + 1];
    if (name == "--game-url") game_url = argv[i + 1];
  }
  if (bundle.empty() || origin_file.empty()) {
    std::cerr << "usage: palvorn_server_bench --bundle FILE --origin-file FILE [--game-url URL]\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start
  try {
    palvorn::server::EmbeddedPalvornServer server(0, bundle, "", "",
                                                  palvorn::update::UpdateStatus{}, game_url,
                                                  palvorn::server::ServerContext{}, tuning);
    server.start();
    const std::string origin =
        "http://localhost:" + std::to_string(server.port) + "/" + server.secret;
    int fd = ::open(origin_file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::write(fd, origin.data(), origin.size()) != ssize_t(origin.size())) {
      std::cerr << "cannot write " << origin_file << "\n";
      return 1;
    }
    ::close(fd);
    std::cout << "port " << server.port << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
