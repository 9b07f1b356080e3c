/*
 * Reads and changes the network settings kept in system text files, and reports to its listeners
 * by signals. The live address is found in two steps: "route -n" runs in the background, and its
 * output supplies the gateway before the interface list is searched for address and mask. A change
 * goes the other way: values are checked, the interfaces file is replaced whole, the result is
 * signalled, and only then is a restart of eth0 queued. The default gateway in rc.local is read
 * and written separately.
 */
#include "UiprocNetwork.h"

#include <QDebug>
#include <QFile>
#include <QNetworkInterface>

#include "DevicePath.h"
#include "NetCommandQueue.h"
#include "NetworkConfText.h"
#include "StoredFile.h"

using namespace netconf;

namespace {

QString interfacesPath() { return QString::fromStdString(device_path("/etc/network/interfaces")); }
QString rcLocalPath() { return QString::fromStdString(device_path("/etc/rc.local")); }
QString nmConfPath() {
    return QString::fromStdString(device_path("/etc/NetworkManager/NetworkManager.conf"));
}

// The file's lines, or false when it does not open for reading.
bool readLines(const QString& path, QStringList* lines) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    *lines = splitLines(f.readAll());
    return true;
}

// Replaces a file whole, the way every stored file is written, keeping the
// old file's mode and owner (rc.local stays executable). False, with the old
// file untouched, when any step fails.
bool replaceFile(const QString& qpath, const QByteArray& data) {
    return replace_stored_file_keeping_mode(qpath.toStdString(), data.constData(), size_t(data.size()));
}

// Empty static values stay allowed: they are written as "keyword ". Valid
// ones are turned into the form the tools read as the same address; false
// when any is refused.
bool canonicalStaticValues(QString* ip, QString* mask, QString* gateway) {
    if (!mask->isEmpty() && !isContiguousNetmask(*mask)) return false;
    for (QString* v : {ip, mask, gateway}) {
        if (v->isEmpty()) continue;
        *v = canonicalIPv4(*v);
        // Null marks a refusal, which is why empty values are skipped above. Values handled before
        // the refused one have already been rewritten in the caller's variables.
        if (v->isNull()) return false;
    }
    return true;
}

// "ifconfig eth0 A netmask M", then "route add default gw G", as argument
// vectors on the command worker.
void queueInterimAddress(const QString& ip, const QString& mask, const QString& gateway) {
    // The address has to come first: the kernel refuses a default gateway that it cannot reach
    // through an interface address.
    queueCommands({{"ifconfig", "eth0", ip.toStdString(), "netmask", mask.toStdString()},
                   {"route", "add", "default", "gw", gateway.toStdString()}});
}

}  // namespace

UiprocNetwork::UiprocNetwork() : QObject(nullptr) {
    connect(&processGateWay, &QProcess::readyReadStandardOutput, this,
            &UiprocNetwork::slot_shellReadGateWay);
}

UiprocNetwork::~UiprocNetwork() = default;

void UiprocNetwork::getGateWayCmd() {
    // Ends a run that is still going, since QProcess does not start a second program while one is
    // running.
    processGateWay.close();
    processGateWay.start(QStringLiteral("route"), {QStringLiteral("-n")}, QIODevice::ReadWrite);
}

// The DHCP state is signalled before this returns; address and gateway follow later, once the
// route output has arrived.
void UiprocNetwork::getIpAddress(int index) {
    getGateWayCmd();
    if (checkNetworkMangerStatus()) {
        qDebug() << "--------------checkNetworkMangerStatus--true";
        emit sigGetDHCPSwitchStatus(true);
    } else {
        emit sigGetDHCPSwitchStatus(false);
    }
}

void UiprocNetwork::slot_shellReadGateWay() {
    QByteArray out = processGateWay.readAllStandardOutput();
    int nul = out.indexOf('\0');
    if (nul >= 0) out.truncate(nul);
    const QString text = QString::fromLatin1(out);
    qDebug() << text;
    bool hasEth0 = false;
    strGateWay = routeGateway(text, &hasEth0);
    // Without eth0 in the routing table no address is reported, so showIpAddress is not emitted
    // for this output.
    if (!hasEth0) return;
    getIpAddressQuarryStatic();
}

void UiprocNetwork::getIpAddressQuarryStatic() {
    QString ip, mask;
    for (const QNetworkInterface& nif : QNetworkInterface::allInterfaces()) {
        ip.clear();
        mask.clear();
        const bool isEth0 = nif.name().contains(QLatin1String("eth0"));
        for (const QNetworkAddressEntry& e : nif.addressEntries()) {
            const QString a = e.ip().toString(), m = e.netmask().toString();
            // Drops IPv6 entries: their netmasks print as "ffff:..." and their shortened addresses
            // contain "::", as in fe80::1.
            if (m.contains(QLatin1String("fff")) || a.contains(QLatin1String("::"))) continue;
            if (isEth0) {
                emit showIpAddress(a, m, strGateWay);
                return;
            }
            // Without eth0 only a real IPv4 address of another interface may stand in.
            if (a.contains(QLatin1String("127.0.")) || a.contains(QLatin1Char(':'))) continue;
            ip = a;
            mask = m;
        }
    }
    if (!ip.isEmpty() && !mask.isEmpty()) emit showIpAddress(ip, mask, strGateWay);
}

void UiprocNetwork::setIpAddress(int index, QString ipStr, QString maskStr, QString gateway,
                                 bool bIsDHCP) {
    if (bIsDHCP)
        setIpAddressDhcp(index, ipStr, maskStr, gateway);
    else
        setIpAddressStatic(index, ipStr, maskStr, gateway);
}

// An interfaces file that cannot be read counts as "not DHCP".
bool UiprocNetwork::checkNetworkMangerStatus() {
    QStringList lines;
    return readLines(interfacesPath(), &lines) && selectsDhcp(lines);
}

bool UiprocNetwork::setIpAddressStatic(int index, QString ip, QString mask, QString gateway) {
    // Joined before canonicalStaticValues rewrites the three values in place, so that a refusal
    // logs what the caller passed.
    const QString asGiven = ip + QLatin1Char('|') + mask + QLatin1Char('|') + gateway;
    if (!canonicalStaticValues(&ip, &mask, &gateway)) {
        qDebug() << "setIpAddressStatic: refused" << asGiven;
        emit setIpFinished(-1, QString());
        return false;
    }
    const QString text = staticInterfacesText(ip, mask, gateway);
    if (!replaceFile(interfacesPath(), text.toLatin1())) {
        qDebug() << "Can't open the configure file:write";
        emit setIpFinished(-2, QString());
        return false;
    }
    qDebug() << "-------setIpAddressStatic success--confData" << text;
    // Success means that the file is written, not that the address is active: the restart is only
    // queued after this. Listeners get the index back on success, -1 for a refused value and -2
    // for a file that could not be replaced.
    emit setIpFinished(index, ip);
    restartNetwork();
    return true;
}

bool UiprocNetwork::setIpAddressDhcp(int index, QString ip, QString mask, QString gateway) {
    // The DHCP text takes none of the address arguments; ip is only handed back in the signal.
    if (!replaceFile(interfacesPath(), dhcpInterfacesText().toLatin1())) {
        qDebug() << "Can't open the configure file:write";
        emit setIpFinished(-2, QString());
        return false;
    }
    qDebug() << "-------setIpAddressDhcp success--";
    emit setIpFinished(index, ip);
    restartNetwork();
    return true;
}

void UiprocNetwork::getIpAddressDhcp(int index) {}

void UiprocNetwork::getIpAddressStatic(int index) {
    QStringList lines;
    if (readLines(interfacesPath(), &lines)) {
        Section s = readSection(lines, index);
        // A section without a gateway of its own falls back to the one stored in rc.local.
        if (!s.gatewayFound) s.gateway = getDefalutGateway();
        emit showIpAddress(s.address, s.netmask, s.gateway);
        return;
    }
    // With no readable interfaces file the running system is asked instead, and only the gateway
    // still comes from a file.
    const QString gateway = getDefalutGateway();
    const QString name = QStringLiteral("eth%1").arg(index);
    for (const QNetworkInterface& nif : QNetworkInterface::allInterfaces()) {
        if (nif.hardwareAddress().contains(QLatin1String("00:00:00:00:00:00"))) continue;
        if (nif.name() != name) continue;  // "veth0" or "eth10" is not eth0
        for (const QNetworkAddressEntry& e : nif.addressEntries()) {
            const QString a = e.ip().toString();
            if (a.contains(QLatin1String("127.0.")) || a.contains(QLatin1Char(':'))) continue;
            // Emitted once per IPv4 address, so an interface with two addresses reports twice.
            emit showIpAddress(a, e.netmask().toString(), gateway);
        }
    }
}

QString UiprocNetwork::getDefalutGateway() {
    QStringList lines;
    if (!readLines(rcLocalPath(), &lines)) {
        // This signal also reaches listeners when the gateway was merely being read, for example
        // from getIpAddressStatic.
        emit setIpFinished(-1, QString());
        return QLatin1String(kNoGateway);
    }
    return readRcLocalGateway(lines);
}

void UiprocNetwork::restartNetwork() {
    // The flush stands between down and up to remove addresses that ifdown may leave behind, such
    // as one set directly with ifconfig by queueInterimAddress.
    queueCommands({{"ifdown", "eth0"}, {"ip", "addr", "flush", "dev", "eth0"}, {"ifup", "eth0"}});
}

bool UiprocNetwork::setDefalutGateway(QString gateway) {
    // rc.local runs as root at every boot.
    if (!gateway.isEmpty()) {
        // Only an empty text or a canonical address gets past this check, so no other caller text
        // is handed on for the boot script.
        gateway = canonicalIPv4(gateway);
        if (gateway.isNull()) return false;
    }
    QStringList lines;
    // An unreadable rc.local is reported by the return value alone, whereas a failed write below
    // also emits -2.
    if (!readLines(rcLocalPath(), &lines)) return false;
    if (!replaceFile(rcLocalPath(), joinLines(rewriteRcLocal(lines, gateway)))) {
        emit setIpFinished(-2, QString());
        return false;
    }
    return true;
}

void UiprocNetwork::setNetWorkManager(bool managed) {
    QStringList lines;
    if (!readLines(nmConfPath(), &lines)) return;
    replaceFile(nmConfPath(), joinLines(rewriteManaged(lines, managed)));
}

bool UiprocNetwork::setDefaultIpInfo() {
    // A failure in this step is not reported: the 0 signalled below speaks only for the interfaces
    // file. No restart is queued either, so the running address stays as it is.
    setNetWorkManager(false);
    if (!replaceFile(interfacesPath(), defaultInterfacesText().toLatin1())) {
        emit setDefIpFinished(-1);
        return false;
    }
    emit setDefIpFinished(0);
    return true;
}

// Changes the running system only. No file is written, so the address does not outlast a reboot.
void UiprocNetwork::addInterimDefIp() {
    queueInterimAddress(QStringLiteral("192.168.0.100"), QStringLiteral("255.255.255.0"),
                        QLatin1String(kDefaultGateway));
}

void UiprocNetwork::configEthernet(int index, QString ip, QString mask, QString gateway) {
    // The queued commands name eth0, so no other index can be served. A refusal here or below
    // emits no signal.
    if (index != 0) return;
    if (!isDottedIPv4(ip) || !isContiguousNetmask(mask) || !isDottedIPv4(gateway)) {
        qDebug() << "configEthernet: refused" << ip << mask << gateway;
        return;
    }
    queueInterimAddress(canonicalIPv4(ip), canonicalIPv4(mask), canonicalIPv4(gateway));
}
