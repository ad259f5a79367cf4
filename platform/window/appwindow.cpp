/*
 * Binds the layer's windows to objects and runs an application over them. TApplication::Init
 * records the application, then creates and shows the main window; Run pumps messages, which reach
 * TWindow::WindowProc and are looked up in the response tables, with DefWndProc for the rest.
 * Destroying the main window posts the quit message that ends the loop.
 */
#include "platform/window/appwindow.h"

#include <cstdio>

#include "platform/runtime/runtime.h"
#include "platform/window/messagebox.h"

namespace {
PApplication application = nullptr;
}

PApplication Application() { return application; }

// ---- TWindow -----------------------------------------------------------------------------------

TWindow::TWindow(PWindow parent, const char* title) : Parent(parent) {
  Attr.Title = title ? title : "";
}

TWindow::~TWindow() {
  // The derived part is already gone here, so WM_DESTROY is served from TWindow's own table; a
  // derived class's response to it needs an earlier Destroy.
  if (HWindow) Destroy();
}

const TResponseTable& TWindow::Responses() const {
  static const TResponseEntry entries[] = {
      {WM_PAINT, &TWindow::WMPaint},
      {WM_CLOSE, &TWindow::WMClose},
      {WM_DESTROY, &TWindow::WMDestroy},
  };
  static const TResponseTable table{entries, nullptr};
  return table;
}

LRESULT TWindow::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  TMessage msg{window, message, wparam, lparam, 0};
  // The most derived table comes first and the first match wins, so a derived row hides its base's
  // row for the same message.
  for (const TResponseTable* table = &Responses(); table; table = table->Base)
    for (const TResponseEntry& entry : table->Entries)
      if (entry.Message == message) {
        (this->*entry.Method)(msg);
        return msg.Result;
      }
  DefWndProc(msg);
  return msg.Result;
}

void TWindow::DefWndProc(TMessage& msg) {
  msg.Result = DefWindowProc(msg.Receiver, msg.Message, msg.WParam, msg.LParam);
}

void TWindow::SetupWindow() {}

bool TWindow::CanClose() { return true; }

void TWindow::Paint(HDC /*paint_dc*/, const TPaintStruct& /*paint_info*/) {}

bool TWindow::Create() {
  if (HWindow) return true;
  // WM_CREATE arrives during this call, before HWindow is assigned, so a response to it has to use
  // msg.Receiver.
  HWindow = CreateWindow(Attr.Title.c_str(), Attr.Style, Attr.X, Attr.Y, Attr.W, Attr.H,
                         static_cast<TWindowProcedure*>(this));
  if (!HWindow) return false;
  SetupWindow();
  return true;
}

void TWindow::Show(int show_command) {
  if (HWindow) ShowWindow(HWindow, show_command);
}

void TWindow::Destroy() {
  if (HWindow) DestroyWindow(HWindow);
  // Cleared here too, since a derived table may serve WM_DESTROY without reaching WMDestroy.
  HWindow = nullptr;
}

void TWindow::WMPaint(TMessage& msg) {
  TPaintStruct paint_info;
  HDC paint_dc = BeginPaint(msg.Receiver, paint_info);
  Paint(paint_dc, paint_info);
  EndPaint(msg.Receiver, paint_info);
}

void TWindow::WMClose(TMessage& msg) {
  PApplication app = Application();
  // The main window asks the application, whose own CanClose asks the window back, so an override
  // in either can refuse.
  const bool can_close = app && app->MainWindow.get() == this ? app->CanClose() : CanClose();
  if (can_close) Destroy();
  msg.Result = 0;
}

void TWindow::WMDestroy(TMessage& msg) {
  PApplication app = Application();
  if (app && app->MainWindow.get() == this) PostQuitMessage(0);
  DefWndProc(msg);
  HWindow = nullptr;
}

// ---- TApplication ------------------------------------------------------------------------------

TApplication::~TApplication() {
  // reset clears the pointer before it deletes the window, so WMDestroy does not see its main
  // window and posts no quit message.
  MainWindow.reset();
  if (application == this) application = nullptr;
}

void TApplication::Init(const char* name, int show_command) {
  Name = name;
  application = this;
  HAccTable = 0;
  Status = 0;
  MainWindow = nullptr;
  KBHandlerWnd = nullptr;
  CmdShow = show_command;
  InitApplication();
  if (Status == 0) InitInstance();
}

void TApplication::InitApplication() {}

void TApplication::InitInstance() {
  InitMainWindow();
  // MainWindow is empty while the window is being created, and stays empty on failure; the Status
  // set below then makes Run report the error.
  MainWindow = MakeWindow(std::move(MainWindow));
  if (MainWindow)
    MainWindow->Show(CmdShow);
  else
    Status = EM_INVALIDMAINWINDOW;
}

void TApplication::InitMainWindow() { MainWindow = std::make_unique<TWindow>(nullptr, Name); }

void TApplication::Run() {
  if (Status == 0)
    MessageLoop();
  else
    Error(Status);
}

void TApplication::MessageLoop() {
  TMsg msg;
  while (GetMessage(msg)) DispatchMessage(msg);
}

std::unique_ptr<TWindow> TApplication::MakeWindow(std::unique_ptr<TWindow> window) {
  if (!window) return nullptr;
  if (window->Create()) return window;
  Error(EM_INVALIDWINDOW);
  return nullptr;
}

// Yes returns to the caller, which goes on with Status unchanged. Otherwise the code becomes the
// exit status, EM_INVALIDMAINWINDOW (-5) giving 251.
void TApplication::Error(int error_code) {
  char text[64];
  std::snprintf(text, sizeof text, "Error code = %d. Continue?", error_code);
  // A box nobody can answer counts as no: the program does not go on as if nothing had failed.
  if (MessageBox(nullptr, text, "Application Error", MB_YESNO | MB_ICONHAND) != IDYES)
    Halt(error_code);
}

bool TApplication::CanClose() { return !MainWindow || MainWindow->CanClose(); }
