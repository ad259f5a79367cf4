// One server as the program builds it, on a simulated board and a headless console: its
// process-wide instances, a booted configuration in a temporary directory, the application
// initialised, requests scripted on the board and the replies read back from it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/serverapp.h"
#include "server/serverprocess.h"
#include "tests/support/halt.h"
#include "tests/support/headless.h"
#include "tests/support/request.h"
#include "tests/support/simboard.h"
#include "tests/support/tempdir.h"

struct TServedApp {
  TServedApp() : TServedApp(std::make_unique<THeadlessFrontEnd>()) {}

  // The process-wide instances come first and go last.
  THeadlessFrontEnd& Headless;
  TServerProcess Process;
  TTempDir Dir;
  TSimBoard Board;
  TLinkInterface Link{Board};
  std::unique_ptr<ServerApplication> App;

  // A configuration that boots an empty file.
  std::string BootConfig() {
    return Dir.Write("net.cfg", "BOOT " + Dir.Write("net.btl", "") + "\r\n");
  }

  // Init with the argument text; the halt it ended with, if any.
  std::optional<THalt> Start(const std::string& cmd_line_text) {
    App = std::make_unique<ServerApplication>(Link, cmd_line_text);
    App->Transcript = Process.Windows.Transcript();
    return HaltOf([&] { App->Init(APPLICATION_NAME); });
  }
  std::optional<THalt> Serve() {
    return HaltOf([&] {
      if (App->Serve) App->Run();
    });
  }

  void Request(const TBytes& data) { Board.AddInput(Framed(data)); }
  static TBytes WithString(const TBytes& head, const std::string& s) {
    return TFields().Raw(head).Str(s);
  }

  // The replies sent so far, each as its data bytes (filler included).
  std::vector<TBytes> Replies() const {
    std::vector<TBytes> replies;
    const TBytes& sent = Board.Sent();
    for (size_t i = 0; i + 2 <= sent.size();) {
      const size_t size = sent[i] | sent[i + 1] << 8;
      replies.emplace_back(sent.begin() + static_cast<long>(i + 2),
                           sent.begin() + static_cast<long>(std::min(sent.size(), i + 2 + size)));
      i += 2 + size;
    }
    return replies;
  }
  static TBytes Head(const TBytes& reply, size_t n) {
    return TBytes(reply.begin(), reply.begin() + static_cast<long>(std::min(n, reply.size())));
  }

 private:
  explicit TServedApp(std::unique_ptr<THeadlessFrontEnd> front_end)
      : Headless(*front_end), Process(std::move(front_end)) {}
};
