// One server as the program builds it, on a simulated board and a headless console: a booted
// configuration in a temporary directory, the application initialised, requests scripted on the
// board and the replies read back from it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/serverapp.h"
#include "tests/support/halt.h"
#include "tests/support/headless.h"
#include "tests/support/simboard.h"
#include "tests/support/tempdir.h"

using TBytes = std::vector<uint8_t>;

struct TServedApp {
  TTempDir Dir;
  TSimBoard Board;
  TLinkInterface Link{Board};
  THeadlessWindowSystem Windows;
  THeadlessFrontEnd& Headless = Windows.FrontEnd;
  std::unique_ptr<ServerApplication> App;

  // A configuration that boots an empty file.
  std::string BootConfig() {
    return Dir.Write("net.cfg", "BOOT " + Dir.Write("net.btl", "") + "\r\n");
  }

  // Init with the argument text; the halt it ended with, if any.
  std::optional<THalt> Start(const std::string& cmd_line_text) {
    App = std::make_unique<ServerApplication>(Link, cmd_line_text);
    App->Transcript = Windows.System.Transcript();
    return HaltOf([&] { App->Init(APPLICATION_NAME); });
  }
  std::optional<THalt> Serve() {
    return HaltOf([&] {
      if (App->Serve) App->Run();
    });
  }

  void Request(const TBytes& data) {
    TBytes bytes = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    Board.AddInput(bytes);
  }
  static TBytes WithString(TBytes head, const std::string& s) {
    head.push_back(static_cast<uint8_t>(s.size()));
    head.push_back(static_cast<uint8_t>(s.size() >> 8));
    head.insert(head.end(), s.begin(), s.end());
    return head;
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
};
