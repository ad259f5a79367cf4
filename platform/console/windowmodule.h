// The window console as the program sees it: the module that holds it (SDL and the libraries
// under it are loaded by no other run), found and loaded.
//
// Loading the module and starting SDL takes some milliseconds. Where the display is one whose
// server can be asked cheaply whether it answers (DISPLAY or WAYLAND_DISPLAY names it and
// SDL_VIDEODRIVER does not choose for SDL), only that is asked, and that the module is there; the
// loading and SDL's start are left for the front end's FinishOpening (the board's reset) or its
// first use. A display or module that then fails after all is reported through
// TConsoleOptions::Unavailable. Elsewhere (the bare console's KMS/DRM, a driver chosen) the
// module is loaded and SDL started at once.
#pragma once

#include <memory>
#include <string>

#include "platform/console/frontend.h"

// The window console; nullptr with error set to one line when there is no display or no module.
std::unique_ptr<TConsoleFrontEnd> OpenWindowConsole(const TConsoleOptions& options,
                                                    std::string& error);
