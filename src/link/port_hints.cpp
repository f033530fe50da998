// Device nodes belong to a group (dialout on Debian, uucp elsewhere) whose
// members may open them; membership is read at login. USB adapters are
// numbered in plug-in order, so a ttyUSBn may be another adapter after a
// replug; the serial/by-id/ links follow the adapter.
#include "link/port_hints.h"

#include <grp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace {

// Caps only the one-line list that joinShown builds for missingHint; listSerialPorts itself
// returns the full list. With nine ports, eight names are printed, followed by ", ...".
constexpr size_t kMostPortsShown = 8;

// ttyUSB2 before ttyUSB10: names that share a prefix are ordered by their
// trailing number.
bool naturalLess(const std::string& a, const std::string& b) {
  // Index of the first trailing digit: 6 for "ttyUSB10". For a name made only of digits
  // find_last_not_of gives npos, and npos + 1 wraps to 0, so the prefix is empty and the whole
  // name counts as the number.
  const size_t aDigits = a.find_last_not_of("0123456789") + 1;
  const size_t bDigits = b.find_last_not_of("0123456789") + 1;
  // Numbers are compared only when both names have the same prefix and both end in digits.
  // Otherwise plain string order decides, as for "ttyACM0" against "ttyUSB0".
  if (a.compare(0, aDigits, b, 0, bDigits) != 0 || aDigits == a.size() || bDigits == b.size()) {
    return a < b;
  }
  const std::string aNumber = a.substr(aDigits), bNumber = b.substr(bDigits);
  // The digits are compared as text, so a long run of them cannot overflow an integer. Fewer
  // digits sort first: "2" has length 1 and "10" length 2, so ttyUSB2 precedes ttyUSB10; at equal
  // length text order is numeric order.
  if (aNumber.size() != bNumber.size()) return aNumber.size() < bNumber.size();
  return aNumber < bNumber;
}

// The kinds of node in the order they are shown: the adapters a board is
// most likely on first, the UARTs of the machine last.
constexpr IoSerialNode::Kind kShownOrder[] = {IoSerialNode::KIND_USB_SERIAL,
                                              IoSerialNode::KIND_CDC_ACM, IoSerialNode::KIND_BY_ID,
                                              IoSerialNode::KIND_UART};

// The rank is the position in kShownOrder. A kind missing from that table gets the index past its
// end, 4, and so sorts behind the listed ones; a new kind needs an entry there to be placed
// elsewhere.
size_t rankOf(IoSerialNode::Kind kind) {
  return static_cast<size_t>(std::find(std::begin(kShownOrder), std::end(kShownOrder), kind) -
                             std::begin(kShownOrder));
}

// By kind, then numbers in numeric order; the by-id links by their names.
bool shownBefore(const IoSerialNode& a, const IoSerialNode& b) {
  // Past this line both nodes have the same kind, which is why the next one tests only a.
  if (a.kind != b.kind) return rankOf(a.kind) < rankOf(b.kind);
  return a.kind == IoSerialNode::KIND_BY_ID ? a.name < b.name : naturalLess(a.name, b.name);
}

// Shared by listSerialPorts and reopenHint, so the "first" match in reopenHint is also the one a
// user sees first in the list. Each call asks ioSerialNodes again instead of keeping an earlier
// result.
std::vector<IoSerialNode> nodesInShownOrder(const IoSerialPlaces& places) {
  std::vector<IoSerialNode> nodes = ioSerialNodes(places);
  std::sort(nodes.begin(), nodes.end(), shownBefore);
  return nodes;
}

// A by-id link with the node it leads to: "serial/by-id/usb-...-port0 (ttyUSB2)".
std::string shownName(const IoSerialNode& node) {
  if (node.kind != IoSerialNode::KIND_BY_ID || node.target.empty()) return node.name;
  // Keeps what follows the last slash: "../../ttyUSB2" becomes "ttyUSB2". For a target without a
  // slash npos + 1 wraps to 0 and the whole target is shown.
  return node.name + " (" + node.target.substr(node.target.find_last_of('/') + 1) + ")";
}

std::string joinShown(const std::vector<std::string>& ports) {
  std::string text;
  for (size_t i = 0; i < ports.size() && i < kMostPortsShown; ++i) {
    text += (i == 0 ? "" : ", ") + ports[i];
  }
  if (ports.size() > kMostPortsShown) text += ", ...";
  return text;
}

// Serves the three errors portHint treats as a missing device. ENOENT means the name itself does
// not exist; with ENXIO or ENODEV the name was found but no device answers for it, so the sentence
// begins differently.
std::string missingHint(const std::string& path, int error, const IoSerialPlaces& places) {
  const std::string what =
      error == ENOENT ? "there is no " + path : path + " has no device behind it";
  const std::vector<std::string> ports = listSerialPorts(places);
  if (ports.empty()) {
    return "hint: " + what +
           ", and no serial port at all: is the adapter plugged in? (dmesg tells what the "
           "kernel saw)\n";
  }
  return "hint: " + what + "; serial ports here: " + joinShown(ports) + "\n";
}

std::string permissionHint(const std::string& path) {
  struct stat node = {};
  // stat follows symbolic links, so for a by-id link this reads the group of the device node it
  // leads to. If the node cannot be examined, for instance because it has vanished since the open
  // failed, there is no group to name and no hint.
  if (stat(path.c_str(), &node) != 0) return "";
  // Group 0 is root's own, and telling a user to join it would be bad advice, so this case is
  // taken out before the usermod text below.
  if (node.st_gid == 0) {
    return "hint: only root may open " + path +
           "; a udev rule can give it a group, e.g. GROUP=\"dialout\"\n";
  }
  // getgrgid returns null when the id has no entry; the bare number is then shown, such as "group
  // 20". Its result lives in static storage that a later lookup may overwrite, so the name is
  // copied into a string at once.
  const group* entry = getgrgid(node.st_gid);
  const std::string name = entry != nullptr ? entry->gr_name : std::to_string(node.st_gid);
  // $USER is printed literally, for the user's shell to expand when the command is pasted.
  return "hint: " + path + " belongs to group " + name + "; join it with: sudo usermod -aG " +
         name + " $USER, then log in again\n";
}

// A port on a device server: the connect's and the server's refusals.
std::string networkHint(const IoPortAddress& address, int error) {
  const std::string where = address.where();
  const std::string host = address.host;
  const bool rfc2217 = address.kind == IoPortAddress::KIND_RFC2217;
  // The other kind of port at the same address, inside TLS when this one is.
  const std::string rfc2217Url = address.urlAs(IoPortAddress::KIND_RFC2217, address.tls);
  // Both URLs keep the address's TLS setting, so a user who follows the advice changes the kind of
  // port without dropping encryption.
  const std::string rawUrl = address.urlAs(IoPortAddress::KIND_TCP, address.tls);
  switch (error) {
    case ECONNREFUSED:
      return "hint: nothing accepts connections at " + where +
             " (is the device server running, and is this the port number in its "
             "configuration?)\n";
    // On a network port these numbers speak of name resolution, whereas portHint reads ENXIO on a
    // device port as a missing device. The two switches must therefore stay apart.
    case ENXIO:
    case EAGAIN:
      return "hint: the host name " + host +
             " cannot be resolved; check its spelling or give its IP address\n";
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return "hint: " + host +
             " does not answer (wrong address, host down, or a firewall dropping the "
             "connection?)\n";
    case EBUSY:
      // ser2net's refusal ("Port already in use", "Port's device already in
      // use") and our claim alike: one client a line, whichever port it
      // comes through.
      return "hint: another client holds " + where +
             " or its line: the line is in use on this server, by another client or through "
             "another of its ports (another boardctl, a terminal program?)\n";
    case ENODEV:
      return "hint: the device server at " + where +
             " cannot open its own serial device (is the adapter plugged in at the station, and "
             "is the device in its configuration the right one?)\n";
    case EPROTONOSUPPORT:
      return "hint: " + where + " speaks Telnet; name an RFC 2217 port " + rfc2217Url + "\n";
    // Only an RFC 2217 address gets this hint; a raw one gets an empty string. With TLS the
    // suggested accepter has the ssl layer between the other two:
    // telnet(rfc2217),ssl(key=...,cert=...),tcp(nodelay),...
    case EPROTO:
      return rfc2217 ? "hint: " + where +
                           " does not answer as an RFC 2217 port (in ser2net: accepter "
                           "telnet(rfc2217)," +
                           std::string(address.tls ? "ssl(key=...,cert=...)," : "") +
                           "tcp(nodelay),...); a raw TCP port is named " + rawUrl + "\n"
                     : "";
    case EINVAL:
      return rfc2217 ? "hint: the device server keeps its own line settings for " + where +
                           "; allow 38400 baud, 8 data bits, no parity, 1 stop bit, no flow "
                           "control there\n"
                     : "";
    default:
      return "";
  }
}

// A TLS port's failures. Each says what to change on this side or at the
// station; the open's own line has said what was found.
std::string tlsHint(const IoPortAddress& address, tls::Failure failure) {
  const std::string where = address.where();
  const std::string plain = address.urlAs(address.kind, false);
  const std::string secure = address.urlAs(address.kind, true);
  // There is no default label, so a compiler that checks enum switches can point out a Failure
  // value added without a hint. Such a value would reach the empty return at the end.
  switch (failure) {
    case tls::Failure::kSettings:
      return "hint: BOARDCTL_TLS_CA names a PEM file of CA certificates, BOARDCTL_TLS_PIN "
             "SHA-256 fingerprints, BOARDCTL_TLS_CERT and BOARDCTL_TLS_KEY the client's PEM "
             "certificate and key (see man boardctl, ENVIRONMENT)\n";
    case tls::Failure::kKeyReadable:
      return "hint: make the key its owner's alone: chmod 600 \"$BOARDCTL_TLS_KEY\"\n";
    case tls::Failure::kNotTls:
      return "hint: " + where + " does not speak TLS; a plain port is named " + plain +
             " (or, in ser2net, give its accepter ssl(key=...,cert=...))\n";
    // Reached from both portHint and hangupHint. A silent close is no proof of TLS, hence the "if
    // it is one" in the text.
    case tls::Failure::kPlainToTls:
      return "hint: " + where +
             " closed the connection without a word, as a TLS port does for a "
             "plain client: if it is one, name it " +
             secure + "\n";
    case tls::Failure::kUnknownAuthority:
      return "hint: the station's certificate is signed by an authority this host does not "
             "trust; name its CA certificate in BOARDCTL_TLS_CA, or pin the station's own "
             "certificate in BOARDCTL_TLS_PIN (openssl x509 -noout -fingerprint -sha256)\n";
    // Names the host without its port, since the certificate's DNS and IP entries carry no port
    // number.
    case tls::Failure::kNameMismatch:
      return "hint: reach the station by a name its certificate holds, or give it a "
             "certificate for " +
             address.host + " (subjectAltName DNS: or IP:)\n";
    case tls::Failure::kExpired:
    case tls::Failure::kNotYetValid:
      return "hint: the station needs a certificate valid now, or this host's clock is wrong "
             "(date -u)\n";
    case tls::Failure::kPinMismatch:
      return "hint: the station's certificate changed, or this is another server: compare "
             "the fingerprint with the station's (openssl x509 -noout -fingerprint -sha256 -in "
             "CERT) before pinning it\n";
    case tls::Failure::kUntrusted:
      return "hint: the station's certificate is not one this host can trust; see the reason "
             "above\n";
    case tls::Failure::kClientCertMissing:
      return "hint: the station checks its clients: set BOARDCTL_TLS_CERT and BOARDCTL_TLS_KEY "
             "to a certificate it allows (in ser2net: under authdir/<CN>/allowed_certs)\n";
    case tls::Failure::kClientCertRefused:
      return "hint: the station does not allow this client certificate; in ser2net it goes "
             "under authdir/<its CN>/allowed_certs, hashed by openssl rehash (ser2net's log "
             "tells why)\n";
    case tls::Failure::kHandshake:
      return "hint: the station broke off the TLS handshake; its log tells why (in ser2net: a "
             "certificate or key it cannot load, or no TLS 1.2 or 1.3)\n";
    // Neither caller passes kNone: portHint tests for it first and hangupHint passes only
    // kPlainToTls.
    case tls::Failure::kNone:
      break;
  }
  return "";
}

}  // namespace

std::vector<std::string> listSerialPorts(const IoSerialPlaces& places) {
  std::vector<std::string> ports;
  for (const IoSerialNode& node : nodesInShownOrder(places)) ports.push_back(shownName(node));
  return ports;
}

std::string portHint(const IoPortAddress& address, int error, const IoSerialPlaces& places,
                     tls::Failure tlsFailure) {
  // A TLS failure outranks the error number, which is not looked at in that case.
  if (tlsFailure != tls::Failure::kNone) return tlsHint(address, tlsFailure);
  // Must come before the switch below: ENXIO, ENODEV and EBUSY have other meanings for a device
  // server than for a local node.
  if (address.isNetwork()) return networkHint(address, error);
  if (address.kind != IoPortAddress::KIND_DEVICE) return "";
  const std::string& path = address.path;
  switch (error) {
    case EACCES:
    case EPERM:
      return permissionHint(path);
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return missingHint(path, error, places);
    case EBUSY:
      return "hint: another program holds " + path +
             " (a terminal program, ModemManager, another boardctl); fuser -v " + path +
             " shows which\n";
    case ESTALE:
      return "hint: " + path +
             " now leads to another device than the one this run started on (its number was "
             "handed out again while the board was away); name the port by its "
             "/dev/serial/by-id/... link, which stays with the adapter\n";
    default:
      return "";
  }
}

std::string reopenHint(const IoPortAddress& address, int error, const IoDeviceIdentity& held,
                       const IoSerialPlaces& places) {
  // Without a known identity there is nothing to compare, and the other two conditions limit the
  // search to a local device name that failed as missing.
  if (!held.isKnown() || address.kind != IoPortAddress::KIND_DEVICE ||
      (error != ENOENT && error != ENXIO && error != ENODEV)) {
    return "";
  }
  // The first adapter name and the first by-id link, in the order shown,
  // that lead to the held device.
  std::string now, link;
  for (const IoSerialNode& node : nodesInShownOrder(places)) {
    if (node.kind == IoSerialNode::KIND_UART) continue;
    // The reference picks which result this node may fill, so one test serves both names. Checking
    // for empty first keeps the earliest match and avoids reading further identities once that
    // result is set.
    std::string& found = node.kind == IoSerialNode::KIND_BY_ID ? link : now;
    if (found.empty() && IoDeviceIdentity::at(places.devDir + "/" + node.name, places.sysDevCharDir)
                             .sameDeviceAs(held)) {
      found = node.name;
    }
  }
  // A matching by-id link alone is not enough, because the sentence needs the new adapter name.
  if (now.empty()) return "";
  // For a run started on /dev/ttyUSB0 whose device is now ttyUSB1, this reads "came back as
  // ttyUSB1, not as /dev/ttyUSB0". If no link matched, the general form of a by-id path is printed
  // instead.
  return "hint: the device this run started on came back as " + now + ", not as " + address.path +
         " (its old number was still held); name the port by " +
         (link.empty() ? std::string("its /dev/serial/by-id/... link") : "/dev/" + link) +
         ", which follows the device\n";
}

// Takes no error number. Of the TLS failures only kPlainToTls changes the text; with another one
// the general network sentence is used.
std::string hangupHint(const IoPortAddress& address, tls::Failure tlsFailure) {
  if (tlsFailure == tls::Failure::kPlainToTls) return tlsHint(address, tlsFailure);
  if (address.isNetwork()) {
    return "hint: the connection to " + address.text +
           " was closed (device server stopped, network gone?); every further transfer of "
           "this run fails\n";
  }
  return "hint: " + address.path +
         " hung up (adapter pulled out, board without power?); every further transfer of this "
         "run fails\n";
}
