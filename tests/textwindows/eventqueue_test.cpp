/*
 * Checks how key presses, typed characters and mouse clicks become entries in the text window's
 * event ring. Input is injected at the headless front end, pumped through the message loop, and
 * then read from EventBuffer or drained with TakeKeys. The ring is described by LeastRecentEvent,
 * the oldest entry, and NoEvents, the count, which the tests move by hand as a reader would. Each
 * test gets a fresh fixture, so its first event sits in slot 0.
 */
#include <gtest/gtest.h>

#include "tests/textwindows/console_fixture.h"

namespace {

class EventQueueTest : public ::testing::Test, public TConsoleFixture {
 protected:
  // Takes every queued Key byte, as the key requests do.
  std::vector<int> TakeKeys() {
    std::vector<int> keys;
    // Copies the key before TakeOne moves the index on; an empty queue gives an empty list.
    while (Window.NoEvents > 0) {
      keys.push_back(Window.EventBuffer[Window.LeastRecentEvent].Key);
      TakeOne();
    }
    return keys;
  }
  void TakeOne() {
    // Needs at least one queued event, as nothing here stops the count going below zero. The count
    // and the index must change together, or the write position no longer equals their sum modulo
    // MAX_EVENTS.
    --Window.NoEvents;
    Window.LeastRecentEvent = static_cast<int16_t>((Window.LeastRecentEvent + 1) % MAX_EVENTS);
  }
  void Press(uint8_t virtual_key, TModifiers modifiers = {}, bool repeat = false) {
    // Injecting only queues the key at the front end; without the pump the window would have no
    // event yet.
    FrontEnd.InjectKey(virtual_key, modifiers, repeat);
    Pump();
  }
};

// The three flags are Shift, Control and Alt, in that order.
constexpr TModifiers NONE{};
constexpr TModifiers SHIFT{true, false, false};
constexpr TModifiers CONTROL{false, true, false};
constexpr TModifiers ALT{false, false, true};
constexpr TModifiers SHIFT_CONTROL{true, true, false};
constexpr TModifiers ALT_SHIFT{true, false, true};

// Keys lists the expected Key bytes in queue order: one for a character, 0 and then a code for an
// extended key, or 255 when the press gives no key.
struct TKeyCase {
  const char* Name;
  uint8_t VirtualKey;
  TModifiers Modifiers;
  std::vector<int> Keys;
};

TEST_F(EventQueueTest, KeysGiveCharactersOrExtendedCodes) {
  // Function key codes run on from F1 within each modifier: plain F5 is 59 + 4 = 63, and Alt+F4 is
  // 107, three above Alt+F1. F10 follows the Alt row even with no modifier held, at 104 + 9 = 113.
  const TKeyCase cases[] = {
      {"A", 'A', NONE, {97}},
      {"Shift+A", 'A', SHIFT, {65}},
      {"Enter", VK_RETURN, NONE, {13}},
      {"Esc", VK_ESCAPE, NONE, {27}},
      {"Backspace", VK_BACK, NONE, {8}},
      {"Tab", VK_TAB, NONE, {9}},
      {"Control+C", 'C', CONTROL, {3}},
      {"Control+Enter", VK_RETURN, CONTROL, {10}},
      {"Control+[", VK_OEM_4, CONTROL, {27}},
      {"Control+\\", VK_OEM_5, CONTROL, {28}},
      {"Control+]", VK_OEM_6, CONTROL, {29}},
      {"Shift+1", '1', SHIFT, {'!'}},
      {"space", VK_SPACE, NONE, {' '}},
      {"F1", VK_F1, NONE, {0, 59}},
      {"F5", VK_F5, NONE, {0, 63}},
      {"Shift+F1", VK_F1, SHIFT, {0, 84}},
      {"Control+F1", VK_F1, CONTROL, {0, 94}},
      {"Shift+Control+F1: Shift wins", VK_F1, SHIFT_CONTROL, {0, 84}},
      {"Alt+F4", VK_F4, ALT, {0, 107}},
      {"Alt+Shift+F2: Alt wins", VK_F2, ALT_SHIFT, {0, 105}},
      {"F10 comes as a system key and has the Alt bit", VK_F10, NONE, {0, 113}},
      {"Up", VK_UP, NONE, {0, 72}},
      {"Shift+Up: Shift does not matter", VK_UP, SHIFT, {0, 72}},
      {"Insert", VK_INSERT, NONE, {0, 82}},
      {"Delete", VK_DELETE, NONE, {0, 83}},
      {"Page Down", VK_NEXT, NONE, {0, 81}},
      {"Control+Home", VK_HOME, CONTROL, {0, 119}},
      {"Control+Page Up", VK_PRIOR, CONTROL, {0, 132}},
      {"Control+Right", VK_RIGHT, CONTROL, {0, 116}},
      {"Alt+X", 'X', ALT, {0, 45}},
      {"Alt+Q", 'Q', ALT, {0, 16}},
      {"Alt+L", 'L', ALT, {0, 38}},
      {"Alt+0", '0', ALT, {0, 129}},
      {"Alt+9", '9', ALT, {0, 128}},
      {"Alt+Shift+X matches no row", 'X', ALT_SHIFT, {255}},
      {"Alt+Home matches no row", VK_HOME, ALT, {255}},
      {"Control+Up matches no row", VK_UP, CONTROL, {255}},
      {"Control+Insert matches no row", VK_INSERT, CONTROL, {255}},
      {"F11 has no code", VK_F11, NONE, {255}},
      {"Shift alone", VK_SHIFT, SHIFT, {255}},
      // The keypad key down (the keypad as Num Lock makes it digits) types its digit, though its
      // scan code is the Up key's too.
      {"keypad 8 gives its digit", VK_NUMPAD8, NONE, {'8'}},
      {"Up, which shares its scan code", VK_UP, NONE, {0, 72}},
      {"keypad * gives its character", VK_MULTIPLY, NONE, {'*'}},
  };
  for (const TKeyCase& c : cases) {
    Press(c.VirtualKey, c.Modifiers);
    // TakeKeys also empties the queue, so one case's events cannot leak into the next.
    EXPECT_EQ(TakeKeys(), c.Keys) << c.Name;
  }
}

// Characters a keyboard that is not US English types (no US key types them) give their code
// page 1252 code through the key's own translation; with Alt held, as any Alt key that matches
// no extended row, they give no key.
TEST_F(EventQueueTest, TypedCharactersWithoutAUsKeyGiveTheirCode) {
  struct TCase {
    const char* Name;
    uint8_t Char;
    TModifiers Modifiers;
    std::vector<int> Keys;
  };
  // For 0xFF the character's code equals the no-key value, so the Key byte alone cannot tell these
  // two apart.
  const TCase cases[] = {
      {"e acute", 0xE9, NONE, {0xE9}},
      {"pound", 0xA3, NONE, {0xA3}},
      {"capital U umlaut, Shift held", 0xDC, SHIFT, {0xDC}},
      {"euro", 0x80, NONE, {0x80}},
      {"section", 0xA7, NONE, {0xA7}},
      {"y diaeresis: the code 255 itself", 0xFF, NONE, {255}},
      {"Alt+e acute", 0xE9, ALT, {255}},
      {"a US key's character still comes as its key", 'a', NONE, {97}},
  };
  for (const TCase& c : cases) {
    FrontEnd.InjectChar(c.Char, c.Modifiers);
    Pump();
    EXPECT_EQ(TakeKeys(), c.Keys) << c.Name;
  }
}

TEST_F(EventQueueTest, AnExtendedKeyIsTwoEventsWithTheSameFields) {
  Press(VK_F5, SHIFT);
  ASSERT_EQ(Window.NoEvents, 2);
  const TEvent& first = Window.EventBuffer[0];
  const TEvent& second = Window.EventBuffer[1];
  EXPECT_EQ(first.Key, 0);
  // Shift+F1 is 84 and F5 lies four keys further on, hence 88.
  EXPECT_EQ(second.Key, 88);
  EXPECT_EQ(first.EventId, VK_F5);
  EXPECT_EQ(second.EventId, VK_F5);
  EXPECT_EQ(first.SysKeys, SK_SHIFT);
  EXPECT_EQ(second.SysKeys, SK_SHIFT);
  EXPECT_EQ(first.SysTime, second.SysTime);
  // Two events fill slots 0 and 1, so MostRecentEvent is the next slot to write, not the last one
  // written.
  EXPECT_EQ(Window.MostRecentEvent, 2);
}

TEST_F(EventQueueTest, SysKeysCarryRepeatShiftControlAndAlt) {
  struct TCase {
    const char* Name;
    uint8_t VirtualKey;
    TModifiers Modifiers;
    bool Repeat;
    int16_t SysKeys;
  };
  const TCase cases[] = {
      {"plain", 'A', NONE, false, 0},
      {"repeat", 'A', NONE, true, SK_REPEAT},
      {"shift repeat", 'A', SHIFT, true, SK_REPEAT | SK_SHIFT},
      {"control", 'A', CONTROL, false, SK_CONTROL},
      {"alt", 'A', ALT, false, SK_ALT},
      {"F10 without Alt", VK_F10, NONE, false, SK_ALT},
  };
  for (const TCase& c : cases) {
    Press(c.VirtualKey, c.Modifiers, c.Repeat);
    // Guards the reads below, which look at the oldest slot without taking it and would see a
    // stale entry if nothing had been queued.
    ASSERT_GT(Window.NoEvents, 0) << c.Name;
    EXPECT_EQ(Window.EventBuffer[Window.LeastRecentEvent].SysKeys, c.SysKeys) << c.Name;
    EXPECT_EQ(Window.EventBuffer[Window.LeastRecentEvent].EventId, c.VirtualKey) << c.Name;
    TakeKeys();
  }
}

TEST_F(EventQueueTest, AMouseClickIsTwoEventsWithoutAKey) {
  FrontEnd.InjectClick(TMouseButton::Left, 2, 3);
  Pump();
  ASSERT_EQ(Window.NoEvents, 2);
  const TEvent& down = Window.EventBuffer[0];
  const TEvent& up = Window.EventBuffer[1];
  EXPECT_EQ(down.Key, 255);
  EXPECT_EQ(up.Key, 255);
  EXPECT_EQ(down.EventId, MK_LBUTTON);
  // The release carries 0 because no button is held any more.
  EXPECT_EQ(up.EventId, 0);
  // The cell's centre, from the window's outer top-left corner: the 24-pixel caption, the margin.
  EXPECT_EQ(down.Pointer.X, 4 + 2 * 8 + 4);
  // Cells are 8 by 16 pixels with a margin of 4, so column 2, row 3 gives X = 4 + 16 + 4 = 24 and
  // Y = 24 + 4 + 48 + 8 = 84.
  EXPECT_EQ(down.Pointer.Y, 24 + 4 + 3 * 16 + 8);
  FrontEnd.InjectClick(TMouseButton::Right, 0, 0);
  Pump();
  // The left click's two events have not been taken, so the right press lands in slot 2.
  EXPECT_EQ(Window.EventBuffer[2].EventId, MK_RBUTTON);
  EXPECT_EQ(TakeKeys(), (std::vector<int>{255, 255, 255, 255}));
}

TEST_F(EventQueueTest, QueueKeepsRoomForAPairAndDropsWhenFull) {
  // 125 single events still leave room for F1's pair, which brings the count to 127. After that
  // both a plain key and an extended one are dropped whole, and the events already queued stay as
  // they were.
  for (int k = 0; k < 125; ++k) FrontEnd.InjectKey('A');
  Pump();
  EXPECT_EQ(Window.NoEvents, 125);
  Press(VK_F1);
  EXPECT_EQ(Window.NoEvents, 127);
  Press('B');
  Press(VK_F2);
  EXPECT_EQ(Window.NoEvents, 127);
  const std::vector<int> keys = TakeKeys();
  ASSERT_EQ(keys.size(), 127u);
  EXPECT_EQ(keys[124], 97);
  EXPECT_EQ(keys[125], 0);
  EXPECT_EQ(keys[126], 59);
  // Draining makes room again, so a new key is accepted and arrives as 'c', 99.
  Press('C');
  EXPECT_EQ(TakeKeys(), std::vector<int>{99});
}

TEST_F(EventQueueTest, With126QueuedAnyKeyIsDropped) {
  // Calls Key directly, bypassing the front end and the pump. The last of the 126 is accepted with
  // 125 queued; one more is refused at 126, although a plain key needs only one slot.
  for (int k = 0; k < 126; ++k)
    Window.Key(TMessage{Window.HWindow, WM_KEYDOWN, 'A', 0x1E << 16, 0}, 0);
  EXPECT_EQ(Window.NoEvents, 126);
  Press('A');
  EXPECT_EQ(Window.NoEvents, 126);
}

TEST_F(EventQueueTest, IndicesWrapAndTheLastSlotIsNeverWritten) {
  // EventBuffer has one entry beyond the ring, at index MAX_EVENTS. These marker values must
  // survive to the end, which shows that no write reached it.
  Window.EventBuffer[MAX_EVENTS].Key = 42;
  Window.EventBuffer[MAX_EVENTS].EventId = 4242;
  std::vector<int> keys;
  for (int k = 0; k < 300; ++k) {
    Press(static_cast<uint8_t>('A' + k % 26));
    // Draining after every third press keeps at most three events queued, so nothing is dropped
    // while the indices keep advancing.
    if (k % 3 == 2) {
      for (int key : TakeKeys()) keys.push_back(key);
    }
    ASSERT_GE(Window.MostRecentEvent, 0);
    ASSERT_LT(Window.MostRecentEvent, MAX_EVENTS);
    // The ring's invariant, checked after each press: an oldest slot of 5 with 2 queued puts the
    // next write at 7.
    ASSERT_EQ(Window.MostRecentEvent, (Window.LeastRecentEvent + Window.NoEvents) % MAX_EVENTS);
  }
  // Press 299 has already triggered a drain, so this one finds nothing unless the interval or the
  // number of presses changes.
  for (int key : TakeKeys()) keys.push_back(key);
  ASSERT_EQ(keys.size(), 300u);
  // Letters pressed without Shift come out in lower case, so press 27 gives 'b'; a lost or
  // reordered event would show here.
  for (int k = 0; k < 300; ++k) EXPECT_EQ(keys[k], 'a' + k % 26) << k;
  EXPECT_EQ(Window.EventBuffer[MAX_EVENTS].Key, 42);
  EXPECT_EQ(Window.EventBuffer[MAX_EVENTS].EventId, 4242);
}

}  // namespace
