/*
 * Holds the Simplified Chinese texts and serves them as a hash built once from a constant array,
 * in the same way as the English table. It has a second role: Localizer takes its address in the
 * constructor whichever language is chosen, and t() searches it when the current table lacks a
 * key. It is also the table used for every code other than "en". A key found in neither table is
 * shown as it stands.
 */
#include "LangTable_zhHans.h"

#include <iterator>

namespace {

// Pairs a key with its text as pointers to string literals, which live as long as the program, so
// a row owns nothing and nothing has to be freed.
struct Entry {
    // Has to be spelled as in the English table. With English active, a key missing there but
    // present here yields a Chinese text among English ones; the reverse case yields the bare key
    // once Chinese is active.
    const char* key;
    // Must accept the same arguments as its English counterpart, because t() returns the text
    // without saying which table it came from. "status.cpuSystem" shows the rule: one "%.1f" and
    // then two "%@" in both languages. Spacing belongs to the text: "preset.copySuffix" starts
    // with a space, while "diag.masterClockSuffix" starts with a full-width bracket and has none.
    const char* text; // UTF-8
};

// Texts may hold format placeholders ("%@", "%.1f", "%u", "%%") that the
// caller fills; suffixes are appended as they stand. Quotations use corner
// brackets.
constexpr Entry kEntries[] = {
    // app
    {"app.about", "关于 Zorvane Kelpaminter"},
    {"app.quit", "退出 Zorvane Kelpaminter"},

    // appCapture
    {"appCapture.authorized", "已授权"},
    {"appCapture.channels", "声道"},
    {"appCapture.hint", "勾选需要捕获的 App（将显示到设备列表）"},
    {"appCapture.name", "名称"},
    {"appCapture.openAuth", "打开授权"},
    {"appCapture.show", "显示"},
    {"appCapture.unauthorizedHint", "尚未授权屏幕录制，请点击「打开授权」"},

    // common
    {"common.cancel", "取消"},
    {"common.create", "创建"},
    {"common.delete", "删除"},
    {"common.no", "否"},
    {"common.ok", "确定"},
    {"common.save", "保存"},
    {"common.writeFailedDesc", "无法写入文件「%@」。请检查文件夹是否可写、磁盘是否已满。"},
    {"common.yes", "是"},

    // crash
    {"crash.ignore", "忽略"},
    {"crash.message",
     "Zorvane Kelpaminter 上次未能正常退出（可能崩溃）。可导出诊断日志，便于定位问题。"},
    {"crash.title", "检测到上次异常退出"},

    // deviceInfo
    {"deviceInfo.bitDepth", "位深"},
    {"deviceInfo.buffer", "缓冲"},
    {"deviceInfo.builtin", "内置"},
    {"deviceInfo.clockSource", "时钟源"},
    {"deviceInfo.device", "设备"},
    {"deviceInfo.input", "输入"},
    {"deviceInfo.output", "输出"},
    {"deviceInfo.sampleRate", "采样率"},

    // diag
    {"diag.device", "设备"},
    {"diag.export", "导出诊断数据"},
    {"diag.exportFailed", "无法导出诊断数据。"},
    {"diag.logExportFailed", "无法导出诊断日志。"},
    {"diag.latencyMs", "延迟(ms)"},
    {"diag.masterClockSuffix", "（主时钟）"},
    {"diag.peakDb", "信号峰值(dB)"},
    {"diag.reset", "重置数据"},
    {"diag.sinkUnderrun", "汇欠载"},
    {"diag.srcOverrun", "源过载"},
    {"diag.srcResampleUnderrun", "源重采样欠载"},
    {"diag.start", "开始测试"},
    {"diag.stop", "停止测试"},

    // generator
    {"generator.disableConfirm", "取消勾选将清空指向信号发生器的路由。确定？"},
    {"generator.gainPrompt", "输入增益（dB，-60～0）"},
    {"generator.name", "信号发生器"},
    {"generator.pink", "粉红噪声"},
    {"generator.sawtooth", "锯齿波"},
    {"generator.sine", "正弦波"},
    {"generator.square", "方波"},
    {"generator.white", "白噪声"},

    // latency
    {"latency.add", "← 加入"},
    {"latency.delete", "删除组"},
    {"latency.deleteConfirm", "删除延迟组「%@」？"},
    {"latency.emptyName", "请输入组名称。"},
    {"latency.members", "组内设备"},
    {"latency.nameExists", "延迟组「%@」已存在。"},
    {"latency.namePrompt", "输入组名称："},
    {"latency.new", "新建组"},
    {"latency.newTitle", "新建延迟组"},
    {"latency.remove", "移除 →"},
    {"latency.ungrouped", "未分组设备"},

    // legal
    {"legal.agree", "同意"},
    {"legal.close", "关闭"},
    {"legal.disagree", "不同意"},
    {"legal.notice",
     "1. 本软件为专有的闭源软件。未经授权，禁止复制、修改、反向工程或再分发本软件。\n\n"
     "2. App 捕获功能仅使用屏幕录制权限来捕获各个 App 的音频，并将其路由至虚拟声卡或其他设备；"
     "不会录制或上传任何屏幕内容或音频。\n\n"
     "3. 本软件仅可用于合法用途，不得用于侵犯他人权益或规避技术保护措施。\n\n"
     "4. 本软件按「现状」提供，开发者不对因使用本软件而造成的任何损失承担责任。\n\n"
     "点击「同意」即表示您已阅读、理解并接受上述条款。"},
    {"legal.thirdPartyTitle", "第三方声明"},
    {"legal.title", "使用条款与法律声明"},

    // main
    {"main.inputClipTooltip", "输入总削波（点击全部清除）"},
    {"main.inputDevices", "输入设备"},
    {"main.latency", "主延迟 %.1f ms"},
    {"main.latencyPlaceholder", "主延迟 — ms"},
    {"main.masterClock", "主时钟"},
    {"main.outputClipTooltip", "输出总削波（点击全部清除）"},
    {"main.outputDevices", "输出设备"},

    // matrix
    {"matrix.gainPrompt", "输入增益（dB，-120～0）"},
    {"matrix.gainTitle", "设置增益"},

    // menu
    {"menu.edit", "编辑"},
    {"menu.edit.redo", "重做"},
    {"menu.edit.undo", "撤销"},
    {"menu.preset", "预设"},
    {"menu.preset.manage", "管理预设"},
    {"menu.preset.save", "保存预设"},
    {"menu.preset.saveAs", "预设另存为"},
    {"menu.settings", "设置"},
    {"menu.settings.appCapture", "App 捕获"},
    {"menu.settings.deviceInfo", "设备信息"},
    {"menu.settings.diagnostic", "音频诊断"},
    {"menu.settings.exportDiagnostics", "导出诊断日志"},
    {"menu.settings.latencyGroup", "延迟组"},
    {"menu.support", "支持"},
    {"menu.support.checkUpdate", "检查更新"},
    {"menu.support.contact", "联系开发者"},
    {"menu.support.manual", "使用手册"},

    // preset
    {"preset.badNameDesc", "预设名不能以「.」开头，也不能包含「/」「:」或控制字符，请修改后重试。"},
    {"preset.badNameTitle", "名称包含无效字符"},
    {"preset.copy", "复制"},
    {"preset.copySuffix", " 副本"},
    {"preset.copyTitle", "复制预设"},
    {"preset.deleteConfirm", "删除预设「%@」？"},
    {"preset.deleteWarning", "此操作不可撤销。"},
    {"preset.emptyName", "请输入预设名称。"},
    {"preset.load", "加载"},
    {"preset.loadConfirm", "加载预设「%@」？当前路由将被替换。"},
    {"preset.manageTitle", "预设管理"},
    {"preset.name", "预设名称："},
    {"preset.nameExists", "预设「%@」已存在。"},
    {"preset.namePrompt", "输入预设名称："},
    {"preset.openFolder", "打开文件夹"},
    {"preset.overwritePrompt", "预设「%@」已存在，是否覆盖？"},
    {"preset.overwriteTitle", "覆盖预设"},
    {"preset.rename", "重命名"},
    {"preset.renameTitle", "重命名预设"},
    {"preset.saveFailed", "无法保存预设。"},

    // settings
    {"settings.appearance", "外观"},
    {"settings.appearance.dark", "深色"},
    {"settings.appearance.light", "浅色"},
    {"settings.appearance.system", "跟随系统"},
    {"settings.buffer", "缓冲"},
    {"settings.driverInstallFailed", "驱动安装失败，可能取消了授权。"},
    {"settings.driverHelperFailed", "辅助程序报告：%@"},
    {"settings.driverHelperMissing", "找不到辅助程序「%@」。请重新安装 Zorvane Kelpaminter。"},
    {"settings.driverHostRestartFailed",
     "驱动已更改，但音频主机未能重启。请注销并重新登录以加载更改。"},
    {"settings.driverInstallError", "驱动安装失败。"},
    {"settings.driverPkexecMissing", "找不到 pkexec：请求管理员权限需要它。请安装 polkit 后重试。"},
    {"settings.driverUninstallFailed", "驱动卸载失败，可能取消了授权。"},
    {"settings.driverUninstallError", "驱动卸载失败。"},
    {"settings.engineClock", "引擎时钟"},
    {"settings.engineClockHint", "该设置仅在主时钟选定为引擎时钟时激活"},
    {"settings.installDriver", "安装驱动"},
    {"settings.language", "语言"},
    {"settings.masterClockAuto", "自动（%@）"},
    {"settings.masterClockAutoEngine", "自动（引擎时钟）"},
    {"settings.meterMode", "电平模式"},
    {"settings.meterModePeak", "峰值"},
    {"settings.meterModeRms", "RMS"},
    {"settings.meterScale", "刻度"},
    {"settings.meterScaleLinear", "线性"},
    {"settings.meterScaleLog", "对数（dB）"},
    {"settings.peakHold", "峰值保持"},
    {"settings.peakHoldOff", "关闭"},
    {"settings.peakHoldSeconds", "%.1f 秒"},
    {"settings.presetDir", "预设默认保存路径"},
    {"settings.presetDirChoose", "选择路径…"},
    {"settings.presetDirCurrent", "当前路径：%@"},
    {"settings.presetDirReset", "恢复默认"},
    {"settings.sampleRate", "采样率"},
    {"settings.soloDevice", "SOLO 输出设备"},
    {"settings.soloMuteOthers", "SOLO 时静音其他输入"},
    {"settings.soloNone", "无"},
    {"settings.uninstallDriver", "卸载驱动"},
    {"settings.uninstallDriverPrompt",
     "卸载驱动后所有虚拟声卡将不可用，相关路由会断开。确定卸载？"},
    {"settings.virtualCardRate", "虚拟声卡采样率"},

    // status
    {"status.bufferFrames", "%u 帧"},
    {"status.cpuSoftware", "软件 CPU %.1f%% · 内存 %@"},
    {"status.cpuSystem", "系统 CPU %.1f%% · 内存 %@ / %@"},
    {"status.openMain", "打开主窗口"},
    {"status.support", "支持（打开官网）"},

    // update
    {"update.availableMsg", "新版本 %@ 已发布（当前 %@）。"},
    {"update.availableQuestion", "是否前往官网下载？"},
    {"update.availableTitle", "发现新版本"},
    {"update.download", "下载"},
    {"update.failedMsg", "无法连接更新服务器，请检查网络后重试。"},
    {"update.failedTitle", "检查更新失败"},
    {"update.later", "稍后"},
    {"update.upToDateMsg", "当前版本 %@ 已是最新版本。"},
    {"update.upToDateTitle", "检查更新"},
};

// Same name and steps as the builder of the English table, but a separate function that reads the
// array beside it. A change to one, say in how texts are converted, has to be made in the other by
// hand.
QHash<QString, QString> buildTable() {
    QHash<QString, QString> table;
    // Makes room for all rows before the first insert, so that the hash does not grow step by
    // step.
    table.reserve(static_cast<qsizetype>(std::size(kEntries)));
    for (const Entry& entry : kEntries) {
        // A character such as 是 fills three bytes in UTF-8, and fromUtf8() joins them into one
        // QChar. Both strings are deep copies, so the hash does not point into the array.
        table.insert(QString::fromUtf8(entry.key), QString::fromUtf8(entry.text));
    }
    return table;
}

} // namespace

// Localizer stores the address of this hash twice, as its first current table and as the fallback,
// so the object must stay in place while a Localizer is in use.
const QHash<QString, QString>& LangTable_zhHans() {
    // Built at the latest by the Localizer constructor, before that constructor ends. Statics are
    // destroyed in reverse order of completion, so at exit this hash outlives the shared Localizer
    // that points to it.
    static const QHash<QString, QString> table = buildTable();
    return table;
}
