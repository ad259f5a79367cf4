#include "platform/console/frontend.h"

namespace {
TConsoleFrontEnd* current_front_end = nullptr;
}

TConsoleFrontEnd* CurrentFrontEnd() { return current_front_end; }

void InstallFrontEnd(TConsoleFrontEnd* front_end) { current_front_end = front_end; }
