// An input sink that keeps what a front end reports as the key strokes the window layer makes of
// it: a typed character becomes the stroke of the US key that types it (with the modifiers it was
// typed with), or a stroke of virtual key 0 for a character no key types.
#pragma once

#include <string>
#include <vector>

#include "platform/console/frontend.h"
#include "platform/window/keyboard.h"

class TStrokeSink final : public TInputSink {
 public:
  void KeyPressed(const TKeyStroke& key) override { Keys.push_back(key); }
  void CharTyped(uint8_t c, TModifiers modifiers) override {
    TKeyStroke stroke;
    if (!KeyStrokeForChar(c, stroke)) stroke = TKeyStroke{};
    stroke.Modifiers.Shift |= modifiers.Shift;
    stroke.Modifiers.Control |= modifiers.Control;
    stroke.Modifiers.Alt |= modifiers.Alt;
    Keys.push_back(stroke);
    Chars.push_back(c);
  }
  void MouseButton(const TMouseEvent&) override { ++Mice; }
  void CloseCommand() override { ++Closes; }
  void RepaintNeeded() override {}

  std::vector<TKeyStroke> Keys;
  std::string Chars;  // the characters reported as typed
  int Mice = 0;
  int Closes = 0;
};
