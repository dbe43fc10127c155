/*
 * Checks the text builders in WinTools that produce arguments for the Windows reg, shutdown and
 * net tools, join them into one quoted command line, read reg query output, and write the
 * PowerShell steps that turn automatic logon on or off. Each joined command line is split again by
 * parseCommandLine, a local copy of the C runtime's rules, so a test fails if quoting would change
 * what the child process receives. The PowerShell steps are compared in full against kStepHead and
 * kStepTail. splitClass cuts the embedded C# class out of each step, and that class is checked by
 * fragments instead.
 */
#include "platform/win/win_tool_text.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// How the Microsoft C runtime (and CommandLineToArgvW) splits a command line into arguments:
// 2n backslashes and a quote give n backslashes and toggle quoting, 2n+1 backslashes and a quote
// give n backslashes and a literal quote, other backslashes are literal; blanks and tabs
// outside quotes separate arguments.
QStringList parseCommandLine(const QString& line) {
    QStringList args;
    QString current;
    bool inQuotes = false;
    // have marks that an argument has begun even while it is still empty. For input "" the quote
    // toggles twice and nothing is added, but have is true, so the end pushes one empty argument
    // instead of none.
    bool have = false;
    for (qsizetype i = 0; i < line.size();) {
        const QChar c = line[i];
        if (c == QLatin1Char('\\')) {
            // The whole run of backslashes is counted first, because its meaning depends on
            // whether a quote follows it.
            qsizetype n = 0;
            while (i < line.size() && line[i] == QLatin1Char('\\')) ++n, ++i;
            if (i < line.size() && line[i] == QLatin1Char('"')) {
                // Before a quote only half the run is literal. With 3 backslashes you get 1
                // backslash, and because 3 is odd you also get a literal quote. With 2 backslashes
                // you get 1 backslash, and the quote is left for the quote branch to toggle
                // quoting.
                current += QString(n / 2, QLatin1Char('\\'));
                if (n % 2) {
                    current += QLatin1Char('"');
                    // Only an escaped quote is consumed here. With an even count, i stays on the
                    // quote so the next iteration handles it.
                    ++i;
                }
            } else {
                // No quote follows, so every backslash is kept, as in C:\dir\x.exe.
                current += QString(n, QLatin1Char('\\'));
            }
            have = true;
            continue;
        }
        if (c == QLatin1Char('"')) {
            inQuotes = !inQuotes;
            have = true;
            ++i;
            continue;
        }
        if (!inQuotes && (c == QLatin1Char(' ') || c == QLatin1Char('\t'))) {
            // A blank ends an argument only if one has begun, so a run of several blanks yields no
            // empty arguments.
            if (have) args << current;
            current.clear();
            have = false;
            ++i;
            continue;
        }
        current += c;
        have = true;
        ++i;
    }
    // The last argument has no blank after it, so it is flushed here.
    if (have) args << current;
    return args;
}

// Reverses the encoding under test. It reads each pair of bytes low byte first as one UTF-16 code
// unit, so a surrogate pair comes back as its two units. A trailing odd byte is ignored by the
// loop bound.
QString decodeUtf16le(const QByteArray& base64) {
    const QByteArray bytes = QByteArray::fromBase64(base64);
    QString text;
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        text += QChar(char16_t(quint8(bytes[i]) | (quint8(bytes[i + 1]) << 8)));
    return text;
}

// The path contains an apostrophe, so both steps must double it inside their single-quoted
// PowerShell literal; kStepHead shows it doubled.
const QString kResultFile = "C:\\Users\\O'Brien\\AppData\\Local\\Temp\\p2p_autologin_4242.out";
// Preamble shared by both steps: any error stops the script, the result file is set as a literal,
// and the Winlogon key is named on the registry drive.
const QString kStepHead = "$ErrorActionPreference = 'Stop'\n"
                          "$resultFile = 'C:\\Users\\O''Brien\\AppData\\Local\\Temp\\p2p_autologin_4242.out'\n"
                          "$key = 'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon'\n"
                          "try {\n";
// Both steps report to the result file: 'ok' on success, otherwise 'error: ' plus the exception
// message, written as ASCII.
const QString kStepTail = "    Set-Content -Path $resultFile -Value 'ok' -Encoding Ascii\n"
                          "} catch {\n"
                          "    Set-Content -Path $resultFile -Value ('error: ' + $_.Exception.Message) -Encoding Ascii\n"
                          "}\n";

// The script with its C# class taken out (checked on its own), and the class.
QPair<QString, QString> splitClass(const QString& script) {
    // The pattern matches greedily across newlines, so the capture runs from the first opening
    // marker to the last closing one.
    static const QRegularExpression here("    Add-Type -TypeDefinition @'\\n(.*)\\n'@\\n", QRegularExpression::DotMatchesEverythingOption);
    const auto m = here.match(script);
    // A script without the class is returned whole, paired with an empty class.
    if (!m.hasMatch()) return {script, {}};
    QString rest = script;
    // Only the captured body becomes "<class>", so the here-string markers stay in the text the
    // tests compare.
    rest.replace(m.capturedStart(1), m.capturedLength(1), "<class>");
    return {rest, m.captured(1)};
}

} // namespace

TEST(WindowsTools, RegistryShutdownAndNetArguments) {
    // Each case pairs a builder's output with the exact argument list it must equal and the exact
    // quoted command line.
    struct Case { const char* name; QStringList args; QStringList expected; QString commandLine; };
    const Case cases[] = {
        {"auto-start query", WinTools::runQueryArguments(),
         {"query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "CorvinaHost"},
         "query HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v CorvinaHost"},
        {"auto-start entry of a path with blanks", WinTools::runAddArguments("C:\\Program Files\\Corvina NAS\\mirohost.exe"),
         {"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "CorvinaHost", "/t", "REG_SZ", "/d",
          "\"C:\\Program Files\\Corvina NAS\\mirohost.exe\"", "/f"},
         "add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v CorvinaHost /t REG_SZ /d "
         "\"\\\"C:\\Program Files\\Corvina NAS\\mirohost.exe\\\"\" /f"},
        {"auto-start entry of a plain path", WinTools::runAddArguments("D:\\apps\\mirohost.exe"),
         {"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "CorvinaHost", "/t", "REG_SZ", "/d",
          "\"D:\\apps\\mirohost.exe\"", "/f"},
         "add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v CorvinaHost /t REG_SZ /d \"\\\"D:\\apps\\mirohost.exe\\\"\" /f"},
        {"auto-start removal", WinTools::runDeleteArguments(),
         {"delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "CorvinaHost", "/f"},
         "delete HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v CorvinaHost /f"},
        {"automatic logon switch", WinTools::winlogonQueryArguments("AutoAdminLogon"),
         {"query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", "/v", "AutoAdminLogon"},
         "query \"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\" /v AutoAdminLogon"},
        {"automatic logon user", WinTools::winlogonQueryArguments("DefaultUserName"),
         {"query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", "/v", "DefaultUserName"},
         "query \"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\" /v DefaultUserName"},
        {"shutdown", WinTools::shutdownArguments(false, 15), {"/s", "/t", "15"}, "/s /t 15"},
        {"restart", WinTools::shutdownArguments(true, 15), {"/r", "/t", "15"}, "/r /t 15"},
        {"cancel", WinTools::shutdownCancelArguments(), {"/a"}, "/a"},
        {"elevation check", WinTools::netSessionArguments(), {"session"}, "session"},
    };
    for (const Case& c : cases) {
        // The list is checked first, so a wrong argument is not mistaken for a quoting error.
        EXPECT_EQ(c.args, c.expected) << c.name;
        // Only arguments that contain blanks or quotes get wrapped. The Winlogon key has a blank
        // and is quoted; the Run key is not. The /d value already carries quotes, so they become
        // \" and the whole value is wrapped.
        EXPECT_EQ(WinTools::commandLine(c.args), c.commandLine) << c.name;
        // Splitting the joined line must give back the list, which shows that the child sees the
        // same arguments.
        EXPECT_EQ(parseCommandLine(WinTools::commandLine(c.args)), c.expected) << c.name;
    }
}

TEST(WindowsTools, ArgumentQuotingRoundTrips) {
    // arg is the raw argument; quoted is the exact text quoteArgument must return for it.
    struct Case { QString arg; QString quoted; };
    const Case cases[] = {
        {"plain", "plain"},
        {"C:\\no\\blanks\\x.exe", "C:\\no\\blanks\\x.exe"},  // backslashes alone stay as they are
        {"", "\"\""},
        {"C:\\Program Files\\x.exe", "\"C:\\Program Files\\x.exe\""},
        {"a\"b", "\"a\\\"b\""},
        {"\"C:\\Program Files\\x.exe\"", "\"\\\"C:\\Program Files\\x.exe\\\"\""},
        {"C:\\dir with blank\\", "\"C:\\dir with blank\\\\\""},  // a trailing backslash must not escape the closing quote
        {"x\\\"y", "\"x\\\\\\\"y\""},                           // backslash before a quote: doubled, then the escaped quote
        {"tab\there", "\"tab\there\""},
        {"中文 路径\\文件.exe", "\"中文 路径\\文件.exe\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WinTools::quoteArgument(c.arg), c.quoted) << c.arg.toStdString();
        // Each single argument must survive the round trip, including the empty one, the tab, the
        // CJK path and the trailing backslash.
        EXPECT_EQ(parseCommandLine(WinTools::quoteArgument(c.arg)), QStringList{c.arg}) << c.arg.toStdString();
    }
    QStringList all;
    for (const Case& c : cases) all << c.arg;
    // Joining every case into one line must still split into exactly the same list. This shows
    // that one argument's quoting cannot spill into its neighbour, and that the empty argument in
    // the middle stays a separate entry.
    EXPECT_EQ(parseCommandLine(WinTools::commandLine(all)), all);
}

TEST(WindowsTools, AutoAdminLogonFromRegOutput) {
    struct Case { QString output; bool on; };
    // Imitates reg query output: CRLF line ends, the full hive name on its own line, then one
    // indented line per value with name, type and data.
    const QString key = "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\r\n";
    // Only an AutoAdminLogon line whose data is exactly 1 after trimming counts as on. "10", empty
    // data, a "1" on another value's line and empty output all count as off.
    const Case cases[] = {
        {key + "    AutoAdminLogon    REG_SZ    1\r\n\r\n", true},
        {key + "    AutoAdminLogon    REG_SZ    1   \t\r\n", true},
        {key + "    AutoAdminLogon    REG_SZ    0\r\n\r\n", false},
        {key + "    AutoAdminLogon    REG_SZ    10\r\n", false},
        {key + "    AutoAdminLogon    REG_SZ    \r\n", false},
        {key + "    DefaultUserName    REG_SZ    user1\r\n", false},  // a "1" on another value's line
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(WinTools::autoAdminLogonOn(c.output), c.on) << c.output.toStdString();
}

TEST(WindowsTools, PowerShellLiteralsDoubleEveryKindOfSingleQuote) {
    EXPECT_EQ(WinTools::powerShellLiteral("C:\\Temp\\p2p_autologin_1.out"), "'C:\\Temp\\p2p_autologin_1.out'");
    EXPECT_EQ(WinTools::powerShellLiteral("C:\\Users\\O'Brien\\Temp dir\\x.out"), "'C:\\Users\\O''Brien\\Temp dir\\x.out'");
    // Each of the four typographic single quotes is doubled in place, just like the ASCII
    // apostrophe, and the letters stay as they are. PowerShell also accepts these characters as
    // quote marks.
    EXPECT_EQ(WinTools::powerShellLiteral(QString("a") + QChar(0x2019) + "b" + QChar(0x2018) + QChar(0x201A) + QChar(0x201B)),
              QString("'a") + QChar(0x2019) + QChar(0x2019) + "b" + QChar(0x2018) + QChar(0x2018) + QChar(0x201A) + QChar(0x201A) +
                  QChar(0x201B) + QChar(0x201B) + "'");
    EXPECT_EQ(WinTools::powerShellLiteral("$env:X \"`n\""), "'$env:X \"`n\"'");  // nothing expands in single quotes
    // An empty value still gives a pair of quotes, so the script line remains a valid literal.
    EXPECT_EQ(WinTools::powerShellLiteral(""), "''");
}

TEST(WindowsTools, EncodedCommandIsBase64OfUtf16le) {
    struct Case { QString text; QByteArray base64; };
    const Case cases[] = {
        {"Get-Date", "RwBlAHQALQBEAGEAdABlAA=="},
        {"$x = 'ok'\n", "JAB4ACAAPQAgACcAbwBrACcACgA="},
        {QString::fromUtf8("中"), "LU4="},
        {QString::fromUtf8("😀"), "PdgA3g=="},  // a surrogate pair: each code unit low byte first
        {"", ""},
    };
    for (const Case& c : cases) {
        // Each case is checked in both directions, so the expected Base64 is tied to the input
        // text. "Get-Date" has 8 code units, which is 16 bytes; 16 bytes make six Base64 groups,
        // or 24 characters, and the last group holds one byte, hence the "==" padding.
        EXPECT_EQ(WinTools::encodedCommand(c.text), c.base64) << c.text.toStdString();
        EXPECT_EQ(decodeUtf16le(c.base64), c.text);
    }
}

TEST(WindowsTools, EnableStepStoresThePasswordOnlyAsTheLsaSecret) {
    // The password mixes an apostrophe, a blank, a non-ASCII letter and a CJK character, so any
    // copy that is left unescaped or re-encoded would show up.
    const QString password = QString::fromUtf8("Pa'55 wörd中");
    const QString script = WinTools::enableScript(password, kResultFile);
    // rest is the step with its class body replaced by "<class>"; lsa is that body.
    const auto [rest, lsa] = splitClass(script);
    // The required order is: write the logon values, load the class, store the password as an LSA
    // secret, then remove any DefaultPassword registry value only if it exists.
    EXPECT_EQ(rest, kStepHead +
                        "    $password = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('UGEnNTUgd8O2cmTkuK0='))\n"
                        "    Set-ItemProperty -Path $key -Name 'AutoAdminLogon' -Value '1' -Type String\n"
                        "    Set-ItemProperty -Path $key -Name 'DefaultUserName' -Value $env:USERNAME -Type String\n"
                        "    Set-ItemProperty -Path $key -Name 'DefaultDomainName' -Value $env:USERDOMAIN -Type String\n"
                        "    Add-Type -TypeDefinition @'\n<class>\n'@\n"
                        "    [P2pLsaSecret]::Store('DefaultPassword', $password)\n"
                        "    if ((Get-Item -Path $key).GetValueNames() -contains 'DefaultPassword') {\n"
                        "        Remove-ItemProperty -Path $key -Name 'DefaultPassword'\n"
                        "    }\n" +
                        kStepTail);
    // The password itself never appears, in any form but the Base64 of its UTF-8 bytes.
    EXPECT_FALSE(script.contains("wörd"));
    EXPECT_FALSE(script.contains("Pa'55"));
    // The Base64 form appears exactly once, in the line that decodes it into $password.
    EXPECT_EQ(script.count("UGEnNTUgd8O2cmTkuK0="), 1);
    // Fragments the class must hold: its name, the policy opened with all access, the private-data
    // store, the advapi32 import, zeroing of the unmanaged copy and closing of the handle.
    for (const char* needle : {"public static class P2pLsaSecret", "LsaOpenPolicy(IntPtr.Zero, ref attributes, PolicyAllAccess, out policy)",
                               "LsaStorePrivateData(policy, ref key, ref data)", "[DllImport(\"advapi32.dll\")]",
                               "Marshal.ZeroFreeGlobalAllocUnicode(data.Buffer)", "LsaClose(policy)"})
        EXPECT_TRUE(lsa.contains(needle)) << needle;
    // No line of the class could end the here-string early.
    for (const QString& line : lsa.split('\n')) EXPECT_FALSE(line.startsWith("'@")) << line.toStdString();
}

TEST(WindowsTools, DisableStepRemovesTheValuesAndTheSecret) {
    const auto [rest, lsa] = splitClass(WinTools::disableScript(kResultFile));
    // Values are removed only when present, because under ErrorActionPreference Stop, removing a
    // missing property would throw and the step would report an error.
    EXPECT_EQ(rest, kStepHead +
                        "    $names = (Get-Item -Path $key).GetValueNames()\n"
                        "    foreach ($name in @('AutoAdminLogon', 'DefaultPassword')) {\n"
                        "        if ($names -contains $name) { Remove-ItemProperty -Path $key -Name $name }\n"
                        "    }\n"
                        "    Add-Type -TypeDefinition @'\n<class>\n'@\n"
                        "    [P2pLsaSecret]::Remove('DefaultPassword')\n" +
                        kStepTail);
    // Storing no data deletes the secret; one that is not there is no error.
    EXPECT_TRUE(lsa.contains("LsaDeletePrivateData(policy, ref key, IntPtr.Zero)"));
    EXPECT_TRUE(lsa.contains("if (status != StatusObjectNameNotFound)"));
    // The deleting call is bound through EntryPoint to LsaStorePrivateData, so it is a store with
    // a null data pointer.
    EXPECT_TRUE(lsa.contains("EntryPoint = \"LsaStorePrivateData\""));
}

TEST(WindowsTools, PowerShellRunsTheEncodedStepDirectlyOrThroughTheElevationPrompt) {
    const QString script = WinTools::disableScript("C:\\Temp\\p2p_autologin_9.out");
    const QByteArray encoded = WinTools::encodedCommand(script);
    // Decoding the encoded command gives back the script unchanged.
    EXPECT_EQ(decodeUtf16le(encoded), script);
    const QString b64 = QString::fromLatin1(encoded);
    // Without elevation, PowerShell receives the Base64 directly, with no profile and a hidden
    // window.
    EXPECT_EQ(WinTools::powerShellArguments(encoded, false), (QStringList{"-NoProfile", "-WindowStyle", "Hidden", "-EncodedCommand", b64}));
    const QStringList elevated = WinTools::powerShellArguments(encoded, true);
    // With elevation, an outer PowerShell calls Start-Process with RunAs and -Wait, passing the
    // same Base64 to an inner powershell.exe inside a single-quoted array element.
    EXPECT_EQ(elevated, (QStringList{"-NoProfile", "-WindowStyle", "Hidden", "-Command",
                                     "Start-Process powershell.exe -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList "
                                     "@('-NoProfile','-EncodedCommand','" + b64 + "')"}));
    // On the command line the -Command text is one argument, Base64 and all.
    EXPECT_EQ(parseCommandLine(WinTools::commandLine(elevated)), elevated);
    // The Base64 alphabet contains no blank, quote or backslash, so the text passes unchanged
    // through both the command-line quoting and the PowerShell quoting.
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9+/=]+$").match(b64).hasMatch());
    // Well within the 32,767 characters of a Windows command line, even nested.
    EXPECT_LT(WinTools::commandLine(elevated).size() + 20, 32767);
    // With a 256-character password, the longest case tried here, the elevated command line still
    // stays under the limit.
    EXPECT_LT(WinTools::commandLine(WinTools::powerShellArguments(WinTools::encodedCommand(WinTools::enableScript(QString(256, 'p'), kResultFile)), true)).size(),
              32767);
}
