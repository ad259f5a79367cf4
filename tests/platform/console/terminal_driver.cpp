// Drives the terminal console directly, as the window layer would, for tests in a real terminal.
//
//   terminal-driver LOG [TEXT]
//
// Shows TEXT's lines (code page 1252 bytes) in an 80x25 console titled "Driver", then logs every
// report of the front end to LOG, one line each ("key VK SHIFT CONTROL ALT", a typed character as
// the key the window layer makes of it, "char CODE" for one no key types, "mouse L|R down|up
// COL ROW", "repaint", "close") and echoes it on the console. Control+B shows an error box,
// Control+K aborts (for the crash restore); a Close ends the program with status 0.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/console/terminalconsole.h"
#include "platform/window/keyboard.h"

namespace {

class TDriver : public TInputSink {
 public:
  TDriver(TTerminalConsole& console, std::FILE* log) : Console(console), Log(log) {}

  void Show(const std::string& line) {
    if (Row == 25) {
      Lines.erase(Lines.begin());
      Row = 24;
      for (int r = 0; r < 24; ++r) Draw(r, Lines[static_cast<size_t>(r)]);
    }
    Lines.push_back(line);
    Draw(Row, line);
    ++Row;
    Console.SetCaret(0, Row == 25 ? 24 : Row, true);
  }

  void KeyPressed(const TKeyStroke& key) override {
    if (key.VirtualKey == 'B' && key.Modifiers.Control && !key.Modifiers.Shift) {
      Note("box");
      Console.ShowMessageBox("Error", "Link Protocol Error", 0x10);
      Note("box dismissed");
      return;
    }
    if (key.VirtualKey == 'K' && key.Modifiers.Control) std::abort();
    char text[64];
    std::snprintf(text, sizeof text, "key %u %d %d %d", key.VirtualKey, key.Modifiers.Shift,
                  key.Modifiers.Control, key.Modifiers.Alt);
    Note(text);
  }
  void CharTyped(uint8_t c, TModifiers modifiers) override {
    TKeyStroke stroke;
    if (!KeyStrokeForChar(c, stroke)) {
      Note("char " + std::to_string(c));
      return;
    }
    stroke.Modifiers.Shift |= modifiers.Shift;
    stroke.Modifiers.Control |= modifiers.Control;
    stroke.Modifiers.Alt |= modifiers.Alt;
    KeyPressed(stroke);
  }
  void MouseButton(const TMouseEvent& mouse) override {
    char text[64];
    std::snprintf(text, sizeof text, "mouse %c %s %d %d",
                  mouse.Button == TMouseButton::Left ? 'L' : 'R', mouse.Down ? "down" : "up",
                  mouse.Col, mouse.Row);
    Note(text);
  }
  void CloseCommand() override {
    Note("close");
    Closed = true;
  }
  void RepaintNeeded() override { Note("repaint"); }

  bool Closed = false;

 private:
  void Draw(int row, std::string line) {
    line.resize(80, ' ');
    Console.DrawCells(0, row,
                      std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  }
  void Note(const std::string& text) {
    std::fprintf(Log, "%s\n", text.c_str());
    std::fflush(Log);
    Show(text);
  }

  TTerminalConsole& Console;
  std::FILE* Log;
  std::vector<std::string> Lines;
  int Row = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: terminal-driver LOG [TEXT]\n");
    return 2;
  }
  std::FILE* log = std::fopen(argv[1], "w");
  if (log == nullptr) return 2;
  TTerminalConsole console;
  console.CreateWindow("Driver", 80, 25);
  console.ShowWindow();
  TDriver driver(console, log);
  if (argc > 2) {
    std::ifstream text(argv[2], std::ios::binary);
    std::string line;
    while (std::getline(text, line)) driver.Show(line);
  }
  std::fprintf(log, "ready\n");
  std::fflush(log);
  console.KeyAwaited(true);
  while (!driver.Closed) console.PollInput(driver, 100);
  console.DestroyWindow();
  return 0;
}
