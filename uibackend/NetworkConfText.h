// Texts and line rules of the three network files that UiprocNetwork reads
// and rewrites ("/etc/network/interfaces", "/etc/rc.local",
// "/etc/NetworkManager/NetworkManager.conf"). Pure functions, text in and
// text out; the file and process calls live in UiprocNetwork.
//
// Lines are taken as Latin-1 (one character per byte) and keep their line
// feed; every line built here ends with one line feed.
#pragma once
#include <QString>
#include <QStringList>

#include "uibackend_global.h"

namespace netconf {

// Fixed values of the default configuration.
extern const char* const kDefaultAddress;   // "192.168.0.232"
extern const char* const kDefaultNetmask;   // "255.255.255.0"
extern const char* const kDefaultGateway;   // "192.168.0.1"
extern const char* const kNoGateway;        // "0.0.0.0"
extern const char* const kGatewayMarker;    // "route add default gw"

// The default interfaces text (comment line plus the static text for the
// defaults), built once when the library loads: 9 lines, 180 characters.
UIBACKEND_EXPORT const QString& defaultInterfacesText();

// Static interfaces text for eth0 (8 lines); values go in unchanged.
UIBACKEND_EXPORT QString staticInterfacesText(const QString& address, const QString& netmask,
                                              const QString& gateway);
// DHCP interfaces text for eth0 (5 lines).
UIBACKEND_EXPORT QString dhcpInterfacesText();

// Splits file bytes into lines that keep their line feed; each line is cut
// at its first NUL byte.
UIBACKEND_EXPORT QStringList splitLines(const QByteArray& bytes);
// Lines back to bytes, Latin-1, so lines read and kept stay byte for byte.
UIBACKEND_EXPORT QByteArray joinLines(const QStringList& lines);

// True when a line holds both "eth0" and "dhcp" (comment lines count).
UIBACKEND_EXPORT bool selectsDhcp(const QStringList& lines);

// What the section reader found for "iface eth<index>".
struct Section {
    QString address;
    QString netmask;
    QString gateway;
    bool gatewayFound = false;  // false: the caller takes the rc.local gateway
};
UIBACKEND_EXPORT Section readSection(const QStringList& lines, int index);

// The gateway of the first "route add default gw" line, "0.0.0.0" if none.
UIBACKEND_EXPORT QString readRcLocalGateway(const QStringList& lines);
// Every gateway line replaced; a gateway line put in front of each "exit 0"
// line that comes before the first gateway line. An empty gateway removes
// every gateway line and adds none.
UIBACKEND_EXPORT QStringList rewriteRcLocal(const QStringList& lines, const QString& gateway);
// Every line whose key (text before "=", blanks trimmed) is exactly
// "managed" becomes "managed=true" or "managed=false"; other lines stay.
UIBACKEND_EXPORT QStringList rewriteManaged(const QStringList& lines, bool managed);

// "route -n" output: *hasEth0 says whether the text names eth0 at all; the
// result is the Gateway column of the last eth0 line flagged "G", or
// "0.0.0.0" when there is none.
UIBACKEND_EXPORT QString routeGateway(const QString& routeOutput, bool* hasEth0);

// Dotted IPv4: four decimal numbers 0..255 and nothing else.
UIBACKEND_EXPORT bool isDottedIPv4(const QString& s);
// The address as ip, ifconfig and route read it: "010.000.000.011" is
// accepted above as 10.0.0.11, but those tools read a leading 0 as octal
// (8.0.0.9), so only this form may reach them or a file. Null when invalid.
UIBACKEND_EXPORT QString canonicalIPv4(const QString& s);
// Dotted IPv4 whose bits are ones followed by zeros.
UIBACKEND_EXPORT bool isContiguousNetmask(const QString& s);

}  // namespace netconf
