// Where the hotkey poll asks whether a key is down right now.
#pragma once

namespace korvel::palcast {

constexpr int VK_F9 = 120;

class KeyState {
public:
    virtual ~KeyState() = default;
    // True while the key with this virtual-key code is held down.
    virtual bool isKeyDown(int virtualKey) const = 0;
};

} // namespace korvel::palcast
