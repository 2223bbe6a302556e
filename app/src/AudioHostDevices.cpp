#include "AudioHostDevices.h"

#include <KPLog.h>

#include "kp_audiohost_hal.h"

void InstallAudioHostDevices() {
    // Called only when reachability changes, so a host that stays away
    // gives one line, not one per retry.
    kp::hal::addBackend(audiohost::MakeHalBackend({}, [](bool reachable) {
        if (reachable) {
            KPLog("已连接音频主机：虚拟声卡可用");
        } else {
            KPLog("音频主机未运行：虚拟声卡暂不可用，主机启动后自动接入");
        }
    }));
}
