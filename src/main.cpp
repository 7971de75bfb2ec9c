// KorvaneHub: the start banner in debug.log, the web view's browser arguments, then the run
// function until the window's event loop ends.
#include "context/embedded_frontend.h"
#include "lib/run.h"

int main(int argc, char** argv) {
  korvane::hub::start_process();
  return korvane::hub::run(argc, argv, korvane::hub::embedded_frontend());
}
