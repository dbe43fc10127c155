/*
 * Builds the exact text of the commands used to control Windows: reg arguments for the Run value
 * and the Winlogon key, net and shutdown arguments, and PowerShell scripts that switch automatic
 * logon on or off and keep the password as an LSA secret. powerShellLiteral quotes values inside
 * scripts, and encodedCommand with powerShellArguments packs a script for powershell.exe.
 * quoteArgument and commandLine turn an argument list into one Windows command line. Nothing here
 * starts a process, so the output can be compared byte for byte on any system.
 */
#include "platform/win/win_tool_text.h"

namespace WinTools {

namespace {
QString latin(const char* text) { return QString::fromLatin1(text); }

// The automatic-logon password is a secret Windows keeps with the LSA, not a registry text:
// PowerShell reaches LsaOpenPolicy and LsaStorePrivateData through a small P/Invoke class.
// Storing no data deletes the secret; one that does not exist is not an error then.
const char* const kLsaClass = R"CS(using System;
using System.ComponentModel;
using System.Runtime.InteropServices;
public static class P2pLsaSecret {
    [StructLayout(LayoutKind.Sequential)]
    private struct LsaText { public ushort Length; public ushort MaximumLength; public IntPtr Buffer; }
    [StructLayout(LayoutKind.Sequential)]
    private struct LsaAttributes { public int Length; public IntPtr RootDirectory; public IntPtr ObjectName; public uint Attributes; public IntPtr SecurityDescriptor; public IntPtr SecurityQualityOfService; }
    [DllImport("advapi32.dll")]
    private static extern uint LsaOpenPolicy(IntPtr systemName, ref LsaAttributes attributes, uint access, out IntPtr policy);
    [DllImport("advapi32.dll")]
    private static extern uint LsaStorePrivateData(IntPtr policy, ref LsaText keyName, ref LsaText data);
    [DllImport("advapi32.dll", EntryPoint = "LsaStorePrivateData")]
    private static extern uint LsaDeletePrivateData(IntPtr policy, ref LsaText keyName, IntPtr noData);
    [DllImport("advapi32.dll")]
    private static extern uint LsaNtStatusToWinError(uint status);
    [DllImport("advapi32.dll")]
    private static extern uint LsaClose(IntPtr policy);
    private const uint PolicyAllAccess = 0x000F0FFF;
    private const uint StatusObjectNameNotFound = 0xC0000034;
    private static LsaText Text(string s) {
        LsaText t = new LsaText();
        t.Buffer = Marshal.StringToHGlobalUni(s);
        t.Length = (ushort)(s.Length * 2);
        t.MaximumLength = (ushort)(s.Length * 2 + 2);
        return t;
    }
    private static void Check(uint status, string call) {
        if (status != 0) throw new Exception(call + ": " + new Win32Exception((int)LsaNtStatusToWinError(status)).Message);
    }
    private static IntPtr Open() {
        LsaAttributes attributes = new LsaAttributes();
        attributes.Length = Marshal.SizeOf(attributes);
        IntPtr policy;
        Check(LsaOpenPolicy(IntPtr.Zero, ref attributes, PolicyAllAccess, out policy), "LsaOpenPolicy");
        return policy;
    }
    public static void Store(string name, string secret) {
        IntPtr policy = Open();
        LsaText key = Text(name);
        LsaText data = Text(secret);
        try { Check(LsaStorePrivateData(policy, ref key, ref data), "LsaStorePrivateData"); }
        finally { Marshal.ZeroFreeGlobalAllocUnicode(data.Buffer); Marshal.FreeHGlobal(key.Buffer); LsaClose(policy); }
    }
    public static void Remove(string name) {
        IntPtr policy = Open();
        LsaText key = Text(name);
        try {
            uint status = LsaDeletePrivateData(policy, ref key, IntPtr.Zero);
            if (status != StatusObjectNameNotFound) Check(status, "LsaStorePrivateData");
        }
        finally { Marshal.FreeHGlobal(key.Buffer); LsaClose(policy); }
    }
}
)CS";

// Every step: stop at the first error, and report the outcome in one ASCII line.
QString step(const QString& resultFile, const QString& body) {
    // The template's arg fills %1 and %2 in one pass, so a % sign in the body or the path is not
    // taken for a marker. The 'Stop' preference turns every error into an exception. The step
    // therefore writes ok only when the whole body finished, and otherwise "error: " followed by
    // the message.
    return QStringLiteral("$ErrorActionPreference = 'Stop'\n"
                          "$resultFile = %1\n"
                          "$key = 'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon'\n"
                          "try {\n"
                          "%2"
                          "    Set-Content -Path $resultFile -Value 'ok' -Encoding Ascii\n"
                          "} catch {\n"
                          "    Set-Content -Path $resultFile -Value ('error: ' + $_.Exception.Message) -Encoding Ascii\n"
                          "}\n")
        .arg(powerShellLiteral(resultFile), body);
}

// The here-string's closing '@ must start a line of its own, which the class text's final line
// break provides. Add-Type compiles the class into the session before Store or Remove is called.
// Its Text helper counts bytes: "DefaultPassword" gives Length 30 and MaximumLength 32.
QString lsaClass() {
    return QStringLiteral("    Add-Type -TypeDefinition @'\n") + QString::fromLatin1(kLsaClass) + QStringLiteral("'@\n");
}
} // namespace

QStringList runQueryArguments() { return {QStringLiteral("query"), latin(kRunKey), QStringLiteral("/v"), latin(kRunValue)}; }

// The path is wrapped in double quotes inside the /d value, so the stored command stays one
// program path even with spaces; /f overwrites an existing value without asking.
QStringList runAddArguments(const QString& nativeExePath) {
    return {QStringLiteral("add"), latin(kRunKey),       QStringLiteral("/v"), latin(kRunValue),
            QStringLiteral("/t"),  QStringLiteral("REG_SZ"), QStringLiteral("/d"), QLatin1Char('"') + nativeExePath + QLatin1Char('"'),
            QStringLiteral("/f")};
}

QStringList runDeleteArguments() {
    return {QStringLiteral("delete"), latin(kRunKey), QStringLiteral("/v"), latin(kRunValue), QStringLiteral("/f")};
}

QStringList winlogonQueryArguments(const QString& valueName) {
    return {QStringLiteral("query"), latin(kWinlogonKey), QStringLiteral("/v"), valueName};
}

// Only a line naming AutoAdminLogon is judged, by its last character once trailing blanks and the
// CR are dropped. Example: "    AutoAdminLogon    REG_SZ    1\r" ends in 1 and gives true; a 0, or
// no such line at all, gives false.
bool autoAdminLogonOn(const QString& regOutput) {
    for (QString line : regOutput.split(QLatin1Char('\n'))) {
        if (!line.contains(QLatin1String("AutoAdminLogon"))) continue;
        while (!line.isEmpty() && line.back().isSpace()) line.chop(1);
        if (line.endsWith(QLatin1Char('1'))) return true;
    }
    return false;
}

QStringList netSessionArguments() { return {QStringLiteral("session")}; }

// (false, 30) gives /s /t 30; (true, 0) gives /r /t 0.
QStringList shutdownArguments(bool reboot, int delaySeconds) {
    return {reboot ? QStringLiteral("/r") : QStringLiteral("/s"), QStringLiteral("/t"), QString::number(delaySeconds)};
}

QStringList shutdownCancelArguments() { return {QStringLiteral("/a")}; }

// PowerShell treats the typographic single quotes U+2018 to U+201B like ' inside a single-quoted
// string, so each of them is doubled as well. O'Brien becomes 'O''Brien'; no other character needs
// escaping there.
QString powerShellLiteral(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('\'');
    for (const QChar c : text) {
        out += c;
        if (c == QLatin1Char('\'') || c == QChar(0x2018) || c == QChar(0x2019) || c == QChar(0x201A) || c == QChar(0x201B)) out += c;
    }
    out += QLatin1Char('\'');
    return out;
}

// The password travels as Base64 of its UTF-8 bytes, whose alphabet has no quote, so any password
// fits the single-quoted literal; the script decodes it back. Once the LSA secret is stored, any
// DefaultPassword value left in the registry is removed, leaving the secret as the only copy.
QString enableScript(const QString& password, const QString& resultFile) {
    const QString secret = QString::fromLatin1(password.toUtf8().toBase64());
    return step(resultFile,
                QStringLiteral("    $password = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('%1'))\n"
                               "    Set-ItemProperty -Path $key -Name 'AutoAdminLogon' -Value '1' -Type String\n"
                               "    Set-ItemProperty -Path $key -Name 'DefaultUserName' -Value $env:USERNAME -Type String\n"
                               "    Set-ItemProperty -Path $key -Name 'DefaultDomainName' -Value $env:USERDOMAIN -Type String\n")
                        .arg(secret) +
                    lsaClass() +
                    QStringLiteral("    [P2pLsaSecret]::Store('DefaultPassword', $password)\n"
                                   "    if ((Get-Item -Path $key).GetValueNames() -contains 'DefaultPassword') {\n"
                                   "        Remove-ItemProperty -Path $key -Name 'DefaultPassword'\n"
                                   "    }\n"));
}

// Each registry value is removed only where it exists, since Remove-ItemProperty on a missing one
// would raise an error under 'Stop'. The LSA removal accepts a secret that is already gone.
QString disableScript(const QString& resultFile) {
    return step(resultFile, QStringLiteral("    $names = (Get-Item -Path $key).GetValueNames()\n"
                                           "    foreach ($name in @('AutoAdminLogon', 'DefaultPassword')) {\n"
                                           "        if ($names -contains $name) { Remove-ItemProperty -Path $key -Name $name }\n"
                                           "    }\n") +
                                lsaClass() + QStringLiteral("    [P2pLsaSecret]::Remove('DefaultPassword')\n"));
}

// -EncodedCommand expects Base64 of UTF-16LE text, so each code unit is written low byte first:
// "A" gives bytes 41 00 and the text "QQA=".
QByteArray encodedCommand(const QString& script) {
    QByteArray bytes;
    bytes.reserve(script.size() * 2);
    for (const QChar c : script) {
        const char16_t unit = c.unicode();
        bytes.append(char(unit & 0xff));
        bytes.append(char(unit >> 8));
    }
    return bytes.toBase64();
}

// With elevate, a hidden PowerShell starts a second one through Start-Process -Verb RunAs, which
// raises the UAC prompt. -Wait keeps the outer process alive until the elevated one ends, so the
// caller's wait covers the whole step. Base64 has no quote characters, so it sits in the
// single-quoted literal unescaped.
QStringList powerShellArguments(const QByteArray& encoded, bool elevate) {
    const QString base64 = QString::fromLatin1(encoded);
    if (!elevate)
        return {QStringLiteral("-NoProfile"), QStringLiteral("-WindowStyle"), QStringLiteral("Hidden"), QStringLiteral("-EncodedCommand"), base64};
    return {QStringLiteral("-NoProfile"), QStringLiteral("-WindowStyle"), QStringLiteral("Hidden"), QStringLiteral("-Command"),
            QStringLiteral("Start-Process powershell.exe -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList "
                           "@('-NoProfile','-EncodedCommand','%1')")
                .arg(base64)};
}

QString quoteArgument(const QString& argument) {
    const bool plain = !argument.isEmpty() && !argument.contains(QLatin1Char(' ')) && !argument.contains(QLatin1Char('\t')) &&
                       !argument.contains(QLatin1Char('"'));
    if (plain) return argument;
    QString out = QStringLiteral("\"");
    qsizetype backslashes = 0;
    for (const QChar c : argument) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        if (c == QLatin1Char('"')) {
            out += QString(backslashes * 2 + 1, QLatin1Char('\\'));
            out += c;
        } else {
            out += QString(backslashes, QLatin1Char('\\'));
            out += c;
        }
        backslashes = 0;
    }
    out += QString(backslashes * 2, QLatin1Char('\\'));
    out += QLatin1Char('"');
    return out;
}

// The quoted arguments are joined with single spaces: {"/v", "Run Me"} gives /v "Run Me".
QString commandLine(const QStringList& arguments) {
    QStringList quoted;
    quoted.reserve(arguments.size());
    for (const QString& a : arguments) quoted << quoteArgument(a);
    return quoted.join(QLatin1Char(' '));
}

} // namespace WinTools
