// Entry point only: the start-up sequence lives in launcher/startup.
#include "launcher/startup/startup.h"

int main(int argc, char** argv) { return palvorn::startup::run_launcher(argc, argv); }
