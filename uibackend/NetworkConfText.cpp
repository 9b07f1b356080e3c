/*
 * Builds, reads and rewrites the text of network configuration files, without opening the files
 * itself. splitLines turns raw bytes into lines that keep their line feeds, the readers and
 * rewriters work on such lists, and joinLines puts them back together without adding separators.
 * The IPv4 checks at the end share one parser.
 */
#include "NetworkConfText.h"

#include <QRegularExpression>

namespace netconf {

const char* const kDefaultAddress = "192.168.0.232";
const char* const kDefaultNetmask = "255.255.255.0";
const char* const kDefaultGateway = "192.168.0.1";
const char* const kNoGateway = "0.0.0.0";
const char* const kGatewayMarker = "route add default gw";

namespace {
// Must stay above kDefaultText, whose initializer reads this string through staticInterfacesText:
// constants of one source file are initialized in the order they are written.
const QString kLoopbackHead = QStringLiteral("auto lo\niface lo inet loopback\n\nauto eth0\n");

// Built at load time, as the library's other constants.
const QString kDefaultText =
    QStringLiteral("# interfaces(5) file used by ifup(8) and ifdown(8)\n") +
    staticInterfacesText(kDefaultAddress, kDefaultNetmask, kDefaultGateway);
}  // namespace

const QString& defaultInterfacesText() { return kDefaultText; }

QString staticInterfacesText(const QString& address, const QString& netmask,
                             const QString& gateway) {
    return kLoopbackHead + QStringLiteral("iface eth0 inet static\n") +
           QStringLiteral("address %1\n").arg(address) +
           QStringLiteral("netmask %1\n").arg(netmask) +
           QStringLiteral("gateway %1\n").arg(gateway);
}

QString dhcpInterfacesText() { return kLoopbackHead + QStringLiteral("iface eth0 inet dhcp\n"); }

QStringList splitLines(const QByteArray& bytes) {
    QStringList out;
    int start = 0;
    while (start < bytes.size()) {
        int nl = bytes.indexOf('\n', start);
        // The line feed stays with its line. A last line without one is kept as it is, and empty
        // input gives an empty list.
        int end = nl < 0 ? bytes.size() : nl + 1;
        QByteArray line = bytes.mid(start, end - start);
        int nul = line.indexOf('\0');
        if (nul >= 0) line.truncate(nul);
        out << QString::fromLatin1(line);
        start = end;
    }
    return out;
}

QByteArray joinLines(const QStringList& lines) { return lines.join(QString()).toLatin1(); }

bool selectsDhcp(const QStringList& lines) {
    for (const QString& l : lines)
        if (l.contains(QLatin1String("eth0")) && l.contains(QLatin1String("dhcp"))) return true;
    return false;
}

Section readSection(const QStringList& lines, int index) {
    Section s;
    const QString marker = QStringLiteral("iface eth%1").arg(index);
    bool inSection = false;
    // The value is positional: right for "keyword value" as written above.
    auto value = [](const QString& l) { return l.mid(8).remove(QLatin1Char('\n')); };
    for (const QString& l : lines) {
        // For eth0 the scan stops where the eth1 section begins, so that eth1's values cannot
        // overwrite those already found. Any other index reads from its marker to the end.
        if (index == 0 && l.contains(QLatin1String("iface eth1"))) break;
        if (!inSection && !l.contains(marker)) continue;
        inSection = true;
        if (l.contains(QLatin1String("address"))) s.address = value(l);
        if (l.contains(QLatin1String("netmask"))) s.netmask = value(l);
        if (l.contains(QLatin1String("gateway"))) {
            s.gateway = value(l);
            s.gatewayFound = true;
        }
    }
    return s;
}

QString readRcLocalGateway(const QStringList& lines) {
    const QString marker = QLatin1String(kGatewayMarker);
    for (const QString& l : lines) {
        int at = l.indexOf(marker);
        if (at >= 0) return l.mid(at + marker.size() + 1).remove(QLatin1Char('\n'));
    }
    return QLatin1String(kNoGateway);
}

QStringList rewriteRcLocal(const QStringList& lines, const QString& gateway) {
    const QString marker = QLatin1String(kGatewayMarker);
    // No gateway: "route add default gw " alone fails at boot, and under
    // "sh -e" ends rc.local there, so every gateway line goes instead.
    const bool none = gateway.isEmpty();
    const QString gwLine = marker + QLatin1Char(' ') + gateway + QLatin1Char('\n');
    QStringList out;
    bool replaced = false;
    for (const QString& l : lines) {
        if (l.contains(marker)) {
            if (!none) out << gwLine;
            replaced = true;
            continue;
        }
        // The route must come before "exit 0", or the script would end without reaching it. Once a
        // gateway line has been replaced, nothing is inserted here.
        if (!none && !replaced && l.contains(QLatin1String("exit 0"))) out << gwLine;
        out << l;
    }
    return out;
}

QStringList rewriteManaged(const QStringList& lines, bool managed) {
    QStringList out;
    for (const QString& l : lines) {
        int eq = l.indexOf(QLatin1Char('='));
        // The whole key is compared, so "managed = false" is rewritten while "unmanaged=false"
        // stays. Without such a line, none is added.
        if (eq >= 0 && l.left(eq).trimmed() == QLatin1String("managed"))
            out << (managed ? QStringLiteral("managed=true\n") : QStringLiteral("managed=false\n"));
        else
            out << l;
    }
    return out;
}

QString routeGateway(const QString& routeOutput, bool* hasEth0) {
    *hasEth0 = routeOutput.contains(QLatin1String("eth0"));
    QString gw = QLatin1String(kNoGateway);
    if (!*hasEth0) return gw;
    for (const QString& l : routeOutput.split(QLatin1Char('\n'))) {
        if (!l.contains(QLatin1String("eth0")) || !l.contains(QLatin1Char('G'))) continue;
        const QStringList f = l.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (f.size() >= 2) gw = f.at(1);
    }
    return gw;
}

namespace {
bool parseIPv4(const QString& s, quint32* out) {
    static const QRegularExpression re(
        QStringLiteral("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})$"));
    // "$" also matches before a final line feed: refuse any line feed outright.
    if (s.contains(QLatin1Char('\n'))) return false;
    QRegularExpressionMatch m = re.match(s);
    if (!m.hasMatch()) return false;
    quint32 v = 0;
    for (int i = 1; i <= 4; ++i) {
        int part = m.captured(i).toInt();
        if (part > 255) return false;
        v = (v << 8) | quint32(part);
    }
    *out = v;
    return true;
}
}  // namespace

QString canonicalIPv4(const QString& s) {
    quint32 v;
    if (!parseIPv4(s, &v)) return QString();
    return QStringLiteral("%1.%2.%3.%4").arg(v >> 24).arg((v >> 16) & 255).arg((v >> 8) & 255).arg(v & 255);
}

bool isDottedIPv4(const QString& s) {
    quint32 v;
    return parseIPv4(s, &v);
}

bool isContiguousNetmask(const QString& s) {
    quint32 v;
    if (!parseIPv4(s, &v)) return false;
    quint32 inv = ~v;
    return (inv & (inv + 1)) == 0;  // ones then zeros: ~mask is 0...01...1
}

}  // namespace netconf
