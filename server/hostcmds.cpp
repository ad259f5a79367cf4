// The key, environment, host program, command-line and exit commands.

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/window/windowlayer.h"
#include "server/commands.h"
#include "server/hostprogram.h"
#include "server/serverapp.h"

namespace {

// The key SP_GETKEY answers when its wait ends without one (the window was closed or the
// application told to quit): Ctrl+C, what the keyboard gives for an interrupt. It is a single
// byte, not the 0 that starts an extended pair, and no prompt takes it for an answer.
constexpr uint8_t NO_KEY_ANSWER = 3;

void RemoveOldestEvent(TTextWindow& window) {
  --window.NoEvents;
  window.LeastRecentEvent = static_cast<int16_t>((window.LeastRecentEvent + 1) % MAX_EVENTS);
}

// Mouse buttons and keys without a translation never reach the network.
void DropNoKeyEvents(TTextWindow* window) {
  if (window == nullptr) return;
  while (window->NoEvents > 0 && window->EventBuffer[window->LeastRecentEvent].Key == NO_KEY)
    RemoveOldestEvent(*window);
}

bool KeyWaiting(const TTextWindow* window) { return window != nullptr && window->NoEvents > 0; }

uint8_t TakeKey(TTextWindow& window) {
  const uint8_t key = window.EventBuffer[window.LeastRecentEvent].Key;
  RemoveOldestEvent(window);
  return key;
}

// The entries of environ whose names are in visible, in their order, ended by nullptr.
std::vector<char*> VisibleEntries(const std::vector<std::string>& visible) {
  std::vector<char*> entries;
  for (char* const* entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::find(visible.begin(), visible.end(), name) != visible.end()) entries.push_back(*entry);
  }
  entries.push_back(nullptr);
  return entries;
}

}  // namespace

// SP_GETKEY: waits for a key, dispatching the window's messages meanwhile. Quitting or the
// system-menu Close ends the wait (and, after the reply, the server); the window stays open for
// the reply since the Close is not passed on.
void SpGetKey(ServerApplication& self, TRequest& request) {
  DropNoKeyEvents(self.KeyQueue());
  if (!KeyWaiting(self.KeyQueue()) && request.Running) {
    TKeyWait key_wait;
    while (!KeyWaiting(self.KeyQueue()) && request.Running) {
      TMsg msg;
      if (PeekMessage(msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.Message == WM_QUIT) {
          request.Running = false;
        } else if (msg.Message == WM_SYSCOMMAND && msg.WParam == SC_CLOSE) {
          request.Running = false;
        } else if (msg.Message == WM_SYSCOMMAND) {
          PMainTextWindow window = self.ConsoleWindow();
          DefWindowProc(window ? window->HWindow : nullptr, msg.Message, msg.WParam, msg.LParam);
        } else {
          DispatchMessage(msg);
        }
      } else if (self.Link.LinkError()) {
        Halt(B008_BOARD_ERROR);
      }
      DropNoKeyEvents(self.KeyQueue());
    }
  }
  ResetPacket(request.PPacket);
  PushByte(request.PPacket, SPR_OK);
  if (TTextWindow* window = self.KeyQueue(); KeyWaiting(window))
    PushByte(request.PPacket, TakeKey(*window));
  else
    PushByte(request.PPacket, NO_KEY_ANSWER);
}

// SP_POLLKEY: a key if one is waiting, else 01 00; never waits.
void SpPollKey(ServerApplication& self, TRequest& request) {
  DropNoKeyEvents(self.KeyQueue());
  ResetPacket(request.PPacket);
  if (TTextWindow* window = self.KeyQueue(); KeyWaiting(window)) {
    PushByte(request.PPacket, SPR_OK);
    PushByte(request.PPacket, TakeKey(*window));
  } else {
    PushByte(request.PPacket, 1);
    PushByte(request.PPacket, 0);
  }
}

// SP_GETENV: the first NAME=value entry of the process's environment, or of the part of it the
// network may see; a missing or empty value is SPR_NOTOK with an empty string.
void SpGetEnv(ServerApplication& self, TRequest& request) {
  PopLinkString(request.PPacket, request.Index, request.LinkString);
  ResetPacket(request.PPacket);
  request.S = LinkStringToString(request.LinkString);
  const char* value =
      self.VisibleEnvironment
          ? FindEnvironmentValue(request.S, VisibleEntries(*self.VisibleEnvironment).data())
          : FindEnvironmentValue(request.S, environ);
  request.S.clear();
  if (value != nullptr)
    for (request.I = 0; value[request.I] != '\0' && request.S.size() < MAX_STRING_LENGTH;
         ++request.I)
      request.S.push_back(value[request.I]);
  PushByte(request.PPacket, request.S.empty() ? SPR_NOTOK : SPR_OK);
  StringToLinkString(request.S, request.LinkString);
  PushLinkString(request.PPacket, request.LinkString);
}

// SP_SYSTEM: starts the program and answers at once; the status says whether it started.
void SpSystem(ServerApplication& self, TRequest& request) {
  PopLinkString(request.PPacket, request.Index, request.LinkString);
  request.S = LinkStringToString(request.LinkString);
  ResetPacket(request.PPacket);
  const int32_t status = self.HostProgramStarter(request.S);
  PushByte(request.PPacket, SPR_OK);
  PushLongInt(request.PPacket, status);
}

// SP_EXIT: the status is not looked at; the server ends normally after the reply.
void SpExit(ServerApplication&, TRequest& request) {
  request.Running = false;
  PopLongInt(request.PPacket, request.Index, request.ExitStatus);
  ResetPacket(request.PPacket);
  PushByte(request.PPacket, SPR_OK);
}

// SP_CMDLINE: selector 0 gets the whole command line, every other the part meant for the network.
void SpCmdLine(ServerApplication& self, TRequest& request) {
  PopByte(request.PPacket, request.Index, request.B);
  ResetPacket(request.PPacket);
  request.S = request.B == SP_SHORT_COMMANDLINE ? self.WholeCmdLine : self.NonServerCmdLine;
  PushByte(request.PPacket, SPR_OK);
  StringToLinkString(request.S, request.LinkString);
  PushLinkString(request.PPacket, request.LinkString);
}
