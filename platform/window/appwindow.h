// The application and window class library: TApplication drives start-up and the message loop,
// TWindow binds a window of the layer to an object whose response methods are found by message
// number in a response table.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/window/windowlayer.h"

// The message record that response methods receive.
struct TMessage {
  HWND Receiver = nullptr;
  UINT Message = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  LRESULT Result = 0;
};

// Creation attributes of a window.
struct TWindowAttr {
  std::string Title;
  uint32_t Style = WS_OVERLAPPEDWINDOW;
  int X = CW_USEDEFAULT;
  int Y = 0;
  int W = CW_USEDEFAULT;
  int H = 0;
};

class TWindow;
using PWindow = TWindow*;

// One row of a response table: a message number and the method that serves it. Rows of a derived
// class name its own methods through Response().
using TResponseMethod = void (TWindow::*)(TMessage&);
struct TResponseEntry {
  UINT Message;
  TResponseMethod Method;
};
struct TResponseTable {
  std::span<const TResponseEntry> Entries;
  const TResponseTable* Base;  // searched when no row here matches
};
template <class T>
TResponseEntry Response(UINT message, void (T::*method)(TMessage&)) {
  return {message, static_cast<TResponseMethod>(method)};
}

class TWindow : private TWindowProcedure {
 public:
  TWindow(PWindow parent, const char* title);
  // Destroys the window if it still exists.
  virtual ~TWindow();
  TWindow(const TWindow&) = delete;
  TWindow& operator=(const TWindow&) = delete;

  // Default processing of a message without a response.
  virtual void DefWndProc(TMessage& msg);
  // Called once the window exists, before it is shown.
  virtual void SetupWindow();
  virtual bool CanClose();
  // Paints the rectangle of paint_info; called between BeginPaint and EndPaint.
  virtual void Paint(HDC paint_dc, const TPaintStruct& paint_info);

  // Creates the layer's window from Attr and runs SetupWindow; false when it cannot be created.
  bool Create();
  void Show(int show_command);
  // Destroys the window (WM_DESTROY, then the handle is cleared).
  void Destroy();

  HWND HWindow = nullptr;
  PWindow Parent = nullptr;
  TWindowAttr Attr;

 protected:
  // The class's responses; a derived class with responses returns its own table, based on its
  // base class's.
  virtual const TResponseTable& Responses() const;

  void WMPaint(TMessage& msg);
  void WMClose(TMessage& msg);
  void WMDestroy(TMessage& msg);

 private:
  // ^TWindowProcedure
  LRESULT WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
};

// Error codes of the class library.
inline constexpr int EM_INVALIDWINDOW = -1;
inline constexpr int EM_INVALIDMAINWINDOW = -5;

class TApplication {
 public:
  TApplication() = default;
  // Forgets the application; MainWindow goes with it.
  virtual ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  // The construction: stores name, records this as the program's application, zeroes the fields,
  // runs InitApplication, then InitInstance if Status is 0.
  void Init(const char* name, int show_command = SW_SHOWNORMAL);

  virtual void InitApplication();
  // InitMainWindow, MakeWindow(MainWindow) and Show; Status EM_INVALIDMAINWINDOW when no window.
  virtual void InitInstance();
  virtual void InitMainWindow();
  // MessageLoop when Status is 0, else Error(Status).
  virtual void Run();
  // GetMessage and DispatchMessage until WM_QUIT.
  virtual void MessageLoop();
  // Creates window's window and hands the object back; on failure shows Error(EM_INVALIDWINDOW),
  // and the object goes.
  virtual std::unique_ptr<TWindow> MakeWindow(std::unique_ptr<TWindow> window);
  // Asks "Error code = %d. Continue?"; an answer other than yes halts with error_code.
  virtual void Error(int error_code);
  virtual bool CanClose();

  int16_t Status = 0;
  const char* Name = nullptr;
  std::unique_ptr<TWindow> MainWindow;
  uint16_t HAccTable = 0;
  PWindow KBHandlerWnd = nullptr;

 protected:
  int CmdShow = SW_SHOWNORMAL;
};
using PApplication = TApplication*;

// The program's application object, nullptr when none has been initialised.
PApplication Application();
