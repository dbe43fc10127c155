/*
 * Builds the two fixed text tables, one for Windows and one for Linux. Each is returned by
 * reference to a function-local static, built on the first call and kept until the program ends.
 * The values are positional, so they must follow the field order of PlatformWords exactly: a field
 * added or moved there shifts every later text here by one place.
 */
#include "platform/words.h"

namespace Platform {

const PlatformWords& windowsWords() {
    // The seventh value, the explanation, is empty because this table has a password label. The
    // start page's dialog then shows the label and a password field instead, and "开启" stays
    // ignored until something is typed.
    static const PlatformWords w{
        QStringLiteral("手机端可见范围: 全部磁盘（C:~F: 等）"),
        QStringLiteral("已开启：电脑重启后免输 Windows 密码，直接进入桌面"),
        QStringLiteral("已关闭：电脑重启后需输入 Windows 密码"),
        QStringLiteral("提示：远程设置自动登录需以管理员身份运行（右键图标 → 以管理员身份运行）"),
        QStringLiteral("Windows 登录密码"),
        QStringLiteral("请输入开机登录时用的密码"),
        QString(),
        QStringLiteral("若系统盘启用了 BitLocker 加密，电脑重启时仍需先解锁磁盘，本功能无效。"),
        QStringLiteral("开启自动登录失败（UAC 未确认或注册表写入失败）"),
        QStringLiteral("关闭自动登录失败（UAC 未确认）"),
        QStringLiteral("电脑端未以管理员身份运行，请在电脑上右键本程序选择“以管理员身份运行”后重试"),
        QStringLiteral("注册表写入失败，请检查电脑端权限"),
        QStringLiteral("注册表清理失败，请检查电脑端权限"),
        QStringLiteral("自己架设：在一台 Linux 电脑（如家里的 NAS）上安装 corvina-service，再把它的地址填在这里。"),
    };
    return w;
}

// The display managers (GDM, LightDM, SDDM) log a user on without the password, and changing their
// configuration takes root rights, asked for through polkit when the program runs without them.
const PlatformWords& linuxWords() {
    // The fifth and sixth values, the password label and hint, are empty. The start page's dialog
    // therefore shows the explanation instead and enables automatic logon with an empty password.
    static const PlatformWords w{
        QStringLiteral("手机端可见范围: 全部磁盘（根目录 / 及已挂载的磁盘）"),
        QStringLiteral("已开启：电脑重启后由显示管理器自动登录，直接进入桌面"),
        QStringLiteral("已关闭：电脑重启后需在登录界面输入密码"),
        QStringLiteral("提示：远程设置自动登录需以 root 权限运行本程序（在本机开关时会弹出系统授权窗口）"),
        QString(),
        QString(),
        QStringLiteral("电脑重启后，显示管理器（GDM、LightDM 或 SDDM）将直接登录当前用户，无需输入密码。\n修改显示管理器的配置需要 root 权限，系统可能会请你授权。"),
        QStringLiteral("若系统盘启用了全盘加密（LUKS），电脑重启时仍需先输入解密密码，本功能无效。"),
        QStringLiteral("开启自动登录失败（未获系统授权或显示管理器配置写入失败）"),
        QStringLiteral("关闭自动登录失败（未获系统授权）"),
        QStringLiteral("电脑端未以 root 权限运行，无法远程修改自动登录，请在电脑上以 root 权限运行本程序后重试"),
        QStringLiteral("显示管理器配置写入失败，请检查电脑端权限"),
        QStringLiteral("显示管理器配置清理失败，请检查电脑端权限"),
        QStringLiteral("在本机架设：sudo apt-get install ./corvina-service_1.2_all.deb，再 sudo systemctl enable --now corvina-service。"),
    };
    return w;
}

} // namespace Platform
