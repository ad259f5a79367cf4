// The window console: the console window as a window of the desktop (X11, Wayland, or the bare
// Linux console through SDL's KMS/DRM driver), drawn with the 8x16 glyphs of font8x16.h.
//
// Geometry: the client area is cols x 8 + 8 by rows x 16 + 4 pixels (648 x 404 for 80 x 25), the
// text grid at (4, 4) in it, black on white, every pixel scaled by a whole factor; not resizable,
// no maximise box; the desktop draws the frame. The caret is solid, 2 x 16 at the top-left of its
// cell, and blinks every CARET_BLINK_MS (held shown when VELDHOST_CARET_STILL is set, so that
// pictures of the window are the same every time).
//
// Drawing lands in a grid of cells and reaches the window in frames: at most one every
// FRAME_INTERVAL_MS while the program polls for input, and at once before a key wait, a message
// box and the end; a frame draws only the cells that changed. Idle, the window draws nothing but
// the caret's blinks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/console/frontend.h"

struct SDL_Window;
struct SDL_Surface;
union SDL_Event;
struct SDL_KeyboardEvent;

class TWindowConsole final : public TConsoleFrontEnd, public TConsoleDisplay {
 public:
  static constexpr int FRAME_INTERVAL_MS = 16;
  static constexpr int CARET_BLINK_MS = 530;
  static constexpr int INPUT_CHECK_MS = 4;

  // Opens the display; nullptr with error set to one line when there is none. scale 0 picks 2 on
  // a dense display (by the desktop's Xft.dpi, else the screen's size), else 1; any scale is
  // lowered to the largest that fits the screen.
  static std::unique_ptr<TWindowConsole> Open(int scale, std::string& error);
  ~TWindowConsole() override;
  TWindowConsole(const TWindowConsole&) = delete;
  TWindowConsole& operator=(const TWindowConsole&) = delete;

  // ^TConsoleFrontEnd
  TConsoleDisplay* Display() override { return this; }
  // A modal box, with the icon and the buttons that flags ask for, its text broken into lines of
  // at most 60 columns; above the console window while that is up (which keeps drawing itself
  // meanwhile), else owned by no window. Returns the button it was answered with (IDOK 1,
  // IDCANCEL 2, IDABORT 3, IDRETRY 4, IDIGNORE 5, IDYES 6, IDNO 7). Its text also goes to
  // standard error, as it is.
  int ShowMessageBox(const std::string& caption, const std::string& text, unsigned flags) override;
  void PollInput(TInputSink& sink, int wait_ms) override;
  void WaitInput(TInputSink& sink, int wait_ms, std::span<const pollfd> wake_on) override;
  void KeyAwaited(bool awaited) override;
  // Starts SDL on the display that Open found, where Open left that for later.
  void FinishOpening() override;

  // ^TConsoleDisplay
  void CreateWindow(const std::string& title, int cols, int rows) override;
  void ShowWindow() override;
  void DestroyWindow() override;
  void DrawCells(int col, int row, std::span<const uint8_t> cells) override;
  void SetCaret(int col, int row, bool visible) override;
  void Beep() override;
  bool WindowRect(TScreenRect& rect) override;
  bool PointerPosition(int& x, int& y) override;

  // Draws what changed now, whatever the frame rate.
  void Flush();

  int Scale() const { return scale_; }

 private:
  using TClock = std::chrono::steady_clock;
  struct TButton {
    int Id;
    const char* Label;
  };

  explicit TWindowConsole(int scale);
  void DrawCell(int col, int row, uint8_t cell, bool caret);
  bool CaretDrawn() const;
  void MarkAllUnshown();
  void AdvanceBlink(TClock::time_point now);
  // Handles one event; true when something was reported to sink.
  bool HandleEvent(const SDL_Event& event, TInputSink& sink);
  // True once the display is gone; the first time, its window's Close is reported to sink.
  bool DisplayLost(TInputSink& sink);
  bool HandleKey(const SDL_KeyboardEvent& key, TInputSink& sink);
  bool HandleText(const char* utf8, TInputSink& sink);
  std::vector<SDL_Event> DrawWhileBoxWaits(const std::atomic<bool>& answered);
  int DrawnMessageBox(const std::string& caption, const std::string& text,
                      const std::vector<TButton>& buttons, int default_index, int cancel_index);
  // The scale for a window of cols x rows cells: the one asked for, or twice on a dense display,
  // less while the window and its frame would not fit the screen's usable area (said on standard
  // error, once, when it is less than the one asked for).
  int ChooseScale(int cols, int rows);
  void PlaceWindow(int width, int height, int& x, int& y);
  void OpenAudio();
  void SetIcon(SDL_Window* window);
  SDL_Window* MakeWindow(const std::string& title_utf8, int width, int height,
                         SDL_Surface*& canvas);
  // SDL's video, started now where Open left it for later; false when it cannot start (said on
  // standard error once).
  bool VideoUp();

  // The scale asked for (0: chosen for the screen), the one drawn at (0 until the window is made),
  // and whether the difference was said.
  int asked_scale_ = 0;
  int scale_ = 0;
  bool scale_said_ = false;
  float desktop_dpi_ = 0;          // the desktop's Xft.dpi; 0 where it says none
  void* display_probe_ = nullptr;  // the X display Open found, while SDL's video is not started
  bool video_failed_ = false;
  bool display_lost_reported_ = false;  // the lost display's Close reported
  // The console window made ahead while the program waited, until the program asks for it.
  SDL_Window* made_window_ = nullptr;
  SDL_Surface* made_canvas_ = nullptr;
  SDL_Window* window_ = nullptr;
  SDL_Surface* canvas_ = nullptr;  // the client area, scaled, in XRGB8888
  uint32_t window_id_ = 0;
  bool shown_ = false;

  int cols_ = 0;
  int rows_ = 0;
  std::vector<uint8_t> grid_;   // the cells as drawn by the window layer
  std::vector<int16_t> drawn_;  // the cells as the canvas shows them; -1 unknown
  bool dirty_ = false;
  bool whole_window_ = false;  // the canvas must reach the window whole (exposed, restored)
  // The display paints the window paper where it shows nothing of the canvas (X11, through the
  // window's background): there, a shown or exposed window needs only its cells that are not blank.
  bool paper_background_ = false;
  TClock::time_point last_frame_{};
  TClock::time_point last_input_check_{};

  int caret_col_ = 0;
  int caret_row_ = 0;
  bool caret_visible_ = false;
  bool caret_still_ = false;
  bool blink_on_ = true;
  bool blink_restart_ = false;
  TClock::time_point next_blink_{};
  int drawn_caret_col_ = -1;  // the caret as the canvas shows it; -1 none
  int drawn_caret_row_ = -1;

  // The beep: a short tone queued on an audio device opened at the first beep.
  bool audio_tried_ = false;
  uint32_t audio_ = 0;  // 0: none
  std::vector<int16_t> tone_;

  // Ends SDL's wait for events when a descriptor the program waits on is ready; made at the first
  // such wait.
  std::unique_ptr<class TDescriptorWatch> descriptor_watch_;
};
