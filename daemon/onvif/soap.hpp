// SPDX-License-Identifier: MIT
// ONVIF's envelope: a SOAP request read with a namespace-aware look at
// pugixml's tree (prefixes as each client writes them), the answers and the
// faults written. No DTD is read and no entity expanded: a request with a
// DTD is a fault.
#ifndef KIRVANED_ONVIF_SOAP_HPP
#define KIRVANED_ONVIF_SOAP_HPP

#include <pugixml.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace kirvaned::onvif {

// The largest request body read.
constexpr std::size_t MaxBodyBytes = 64 * 1024;

namespace ns {
constexpr const char* Soap12 = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* Soap11 = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* Device = "http://www.onvif.org/ver10/device/wsdl";
constexpr const char* Media = "http://www.onvif.org/ver10/media/wsdl";
constexpr const char* Media2 = "http://www.onvif.org/ver20/media/wsdl";
constexpr const char* Ptz = "http://www.onvif.org/ver20/ptz/wsdl";
constexpr const char* Schema = "http://www.onvif.org/ver10/schema";
constexpr const char* Security = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
}  // namespace ns

enum class SoapVersion { V11, V12 };

// Every fault this door answers, each worded once in soap.cpp.
enum class FaultKind {
    WellFormed,          // not XML, or not a SOAP envelope
    Dtd,                 // a DTD in the request
    TooLarge,            // over MaxBodyBytes
    NotAuthorized,       // no credentials, or wrong ones
    ActionNotSupported,  // an operation this door does not serve
    InvalidArgs,         // a field missing or of the wrong kind
    NoProfile,           // no such profile
    NoEntity,            // no such node, configuration, source
    InvalidPosition,     // outside the space, or the unit's range
    InvalidSpeed,        // outside the speed space
    UnknownSpace,        // a space the node does not offer
    NoPreset,            // no such preset
    InvalidPresetName,
    TooManyPresets,
    NoStream,    // no --camera-stream or --camera-snapshot for the unit
    LeaseHeld,   // another client moves the head
    UnitFailed,  // the unit failed or is not connected
};

struct Fault {
    FaultKind kind = FaultKind::WellFormed;
    std::string detail;  // the particulars, after the kind's own words
};

// WS-Security's UsernameToken, as the request carried it.
struct UsernameToken {
    bool present = false;
    std::string user;
    std::string password;  // the digest (base64) or the text
    bool digest = false;
    std::string nonce;  // base64, as sent
    std::string created;
};

struct SoapRequest {
    SoapVersion version = SoapVersion::V12;
    std::string action;        // the body's first element, its local name
    std::string namespaceUri;  // and its namespace
    UsernameToken token;
    pugi::xml_document document;
    pugi::xml_node operation;
};

// False with `fault` for a body that is no SOAP request this door reads.
bool ParseSoap(std::string_view text, SoapRequest& request, Fault& fault);

// The local name of an element, and its namespace from the xmlns
// declarations in scope.
std::string_view LocalName(pugi::xml_node element);
std::string NamespaceOf(pugi::xml_node element);
// The first child element of that local name, whatever its prefix.
pugi::xml_node Child(pugi::xml_node parent, std::string_view localName);
// An element's text, spaces trimmed.
std::string Text(pugi::xml_node element);

// xs:duration as PTZ clients send it (PT5S, PT0.5S, PT1M30S, P0DT0H0M5S).
bool ParseDuration(const std::string& text, double& seconds);
// A whole text as a finite number.
bool ParseNumber(const char* text, double& value);

// A PanTilt element's x and y, and its space (empty: the default).
struct Vector {
    double x = 0;
    double y = 0;
    std::string space;
};
// False for a missing element or one whose x (or y, when `needY`) is not a
// number.
bool ReadVector(pugi::xml_node element, Vector& vector, bool needY = true);

std::string Escape(std::string_view text);
// The whole answer: the body's XML in an envelope of the request's version.
std::string Envelope(SoapVersion version, const std::string& body);
std::string FaultEnvelope(SoapVersion version, const Fault& fault);
// The fault's words, as the answer gives them.
std::string FaultReason(const Fault& fault);
// 400 for the sender's faults, 500 for the receiver's (SOAP over HTTP).
int HttpStatusOf(FaultKind kind);

}  // namespace kirvaned::onvif

#endif
