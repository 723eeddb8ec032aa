// SPDX-License-Identifier: MIT
#include "soap.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kirvaned::onvif {
namespace {

// Turns the text of a SOAP request into the operation and login token it carries, and writes
// answers and faults back as an envelope of a given SOAP version. ParseSoap refuses in a fixed
// order (size, DTD, XML form, envelope, Body, operation), then leaves the request's nodes pointing
// into the document it holds. Elements are found by local name, and their namespace is looked up
// separately where it matters. Faults travel as a kind and a detail; TextOf finds the kind's row
// in a table, from which the fault's XML, its reason and the HTTP status all come.
struct FaultText {
    FaultKind kind;
    bool sender;             // else the receiver's
    // Both codes are put into the fault's XML as they stand, without Escape, so they must hold no
    // markup, and their prefix must be one that Envelope declares.
    const char* subcode;     // ter:...
    const char* subsubcode;  // ter:..., or empty
    // Plain text, quotes included: FaultEnvelope escapes the reason together with the detail, so
    // an entity written here would be escaped twice.
    const char* reason;
};

// ONVIF's codes where it has one for the case (ter: its error namespace).
constexpr FaultText Faults[] = {
    {FaultKind::WellFormed, true, "ter:WellFormed", "", "not a well-formed SOAP request"},
    {FaultKind::Dtd, true, "ter:WellFormed", "", "a request may carry no DTD"},
    {FaultKind::TooLarge, true, "ter:InvalidArgs", "", "a request may hold at most 64 KiB"},
    {FaultKind::NotAuthorized, true, "ter:NotAuthorized", "", "sender not authorized"},
    {FaultKind::ActionNotSupported, false, "ter:ActionNotSupported", "", "this device does not serve the action"},
    {FaultKind::InvalidArgs, true, "ter:InvalidArgVal", "", "an argument is missing or not valid"},
    {FaultKind::NoProfile, true, "ter:InvalidArgVal", "ter:NoProfile", "no such profile"},
    {FaultKind::NoEntity, true, "ter:InvalidArgVal", "ter:NoEntity", "no such token"},
    {FaultKind::InvalidPosition, true, "ter:InvalidArgVal", "ter:InvalidPosition",
     "the position is out of the unit's range; nothing moved"},
    {FaultKind::InvalidSpeed, true, "ter:InvalidArgVal", "ter:InvalidSpeed", "the speed is out of its space"},
    {FaultKind::UnknownSpace, true, "ter:InvalidArgVal", "ter:SpaceNotSupported", "the node offers no such space"},
    {FaultKind::NoPreset, true, "ter:InvalidArgVal", "ter:NoToken", "no such preset"},
    {FaultKind::InvalidPresetName, true, "ter:InvalidArgVal", "ter:InvalidPresetName",
     "a preset's name is 1 to 64 letters, digits, '-', '_' or '.', not starting with '.'"},
    {FaultKind::TooManyPresets, false, "ter:Action", "ter:TooManyPresets", "the unit holds its most presets"},
    {FaultKind::NoStream, false, "ter:Action", "ter:NoSuchStream", "no camera stream is configured for this profile"},
    {FaultKind::LeaseHeld, false, "ter:Action", "ter:NotAllowed", "another client moves the head"},
    {FaultKind::UnitFailed, false, "ter:Action", "", "the unit did not do it"},
};

// A linear search by kind, so the order of the table is free except for its first row, the
// fallback below.
const FaultText& TextOf(FaultKind kind)
{
    for (const FaultText& each : Faults)
        if (each.kind == kind)
            return each;
    // Reached only for a kind without a row. A new FaultKind needs its own row, or it is answered
    // as a malformed request with status 400.
    return Faults[0];
}

// "tptz:Stop" gives "tptz"; a name without a colon gives an empty view, which NamespaceOf takes to
// mean the default namespace. The view points into the caller's text.
std::string_view PrefixOf(std::string_view name)
{
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

// Skips text and other nodes that are no elements, so that stray text in the Body is not taken for
// the operation.
pugi::xml_node FirstElement(pugi::xml_node parent)
{
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element)
            return child;
    return {};
}

bool IsSoap(const std::string& uri)
{
    return uri == ns::Soap12 || uri == ns::Soap11;
}

// Fills the token from the first WS-Security header that holds a UsernameToken; a Security element
// without one is passed over. With none found, the token keeps its defaults and `present` stays
// false. The values are only copied here, not checked.
void ReadToken(pugi::xml_node header, UsernameToken& token)
{
    for (pugi::xml_node security = header.first_child(); security; security = security.next_sibling()) {
        if (LocalName(security) != "Security" || NamespaceOf(security) != ns::Security)
            continue;
        const pugi::xml_node user = Child(security, "UsernameToken");
        if (!user)
            continue;
        token.present = true;
        // Child gives a null node for a missing field and Text an empty string for that, so an
        // incomplete token is still marked present, with empty fields.
        token.user = Text(Child(user, "Username"));
        const pugi::xml_node password = Child(user, "Password");
        token.password = Text(password);
        const std::string type = password.attribute("Type").as_string();
        // Only the end of the Type URI counts, its last 14 characters. A type ending in
        // "PasswordText", or no Type at all, means a plain password. The size is compared first
        // because size() - 14 would wrap around for a shorter text.
        token.digest = type.size() >= 14 && type.compare(type.size() - 14, 14, "PasswordDigest") == 0;
        token.nonce = Text(Child(user, "Nonce"));
        token.created = Text(Child(user, "Created"));
        return;
    }
}

}  // namespace

// The view points into the document's own memory and lasts no longer than it, which is why
// ParseSoap copies it into `action`.
std::string_view LocalName(pugi::xml_node element)
{
    const std::string_view name = element.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Walks from the element up through its ancestors to the nearest matching declaration, so an inner
// xmlns overrides an outer one. For "s:Body" it looks for "xmlns:s", for a plain "Body" it looks
// for "xmlns". An undeclared prefix or a null node gives an empty string, which equals none of the
// ns constants.
std::string NamespaceOf(pugi::xml_node element)
{
    const std::string_view prefix = PrefixOf(element.name());
    const std::string attribute = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
    for (pugi::xml_node node = element; node && node.type() == pugi::node_element; node = node.parent())
        if (const pugi::xml_attribute declared = node.attribute(attribute.c_str()))
            return declared.value();
    return {};
}

// Looks at direct children only and ignores the namespace; a caller to whom that matters checks it
// on the result, as ParseSoap does for Body and Header. A null parent has no children and gives a
// null node, so lookups can be chained.
pugi::xml_node Child(pugi::xml_node parent, std::string_view localName)
{
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && LocalName(child) == localName)
            return child;
    return {};
}

std::string Text(pugi::xml_node element)
{
    // child_value is the first text or CDATA child only, and empty for a null node.
    std::string text = element.child_value();
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text of nothing but spaces has no first character to keep. Past this point `last` is sure to
    // be found: "  ab " has first 2 and last 3, so two characters are taken.
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// On failure the request may be partly filled, so its fields count only after true, except
// `version`, which holds its default until the envelope has been recognised.
bool ParseSoap(std::string_view text, SoapRequest& request, Fault& fault)
{
    if (text.size() > MaxBodyBytes) {
        fault = {FaultKind::TooLarge, {}};
        return false;
    }
    // parse_doctype keeps a DTD as a node, so that it is seen and refused;
    // pugixml expands only the predefined and numeric references, never an
    // entity a DTD declares.
    const auto result = request.document.load_buffer(text.data(), text.size(),
                                                     pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
    // This runs before the parse result is looked at: pugixml keeps what it read before an error,
    // so a request with a DTD and broken markup after it is still refused for the DTD.
    for (pugi::xml_node node = request.document.first_child(); node; node = node.next_sibling())
        if (node.type() == pugi::node_doctype) {
            fault = {FaultKind::Dtd, {}};
            return false;
        }
    if (!result) {
        fault = {FaultKind::WellFormed,
                 std::string(result.description()) + " at byte " + std::to_string(result.offset)};
        return false;
    }
    // A document without a root element gives a null node here, whose empty name fails the test
    // for "Envelope".
    const pugi::xml_node envelope = request.document.document_element();
    const std::string soap = NamespaceOf(envelope);
    if (LocalName(envelope) != "Envelope" || !IsSoap(soap)) {
        fault = {FaultKind::WellFormed, "the document is no SOAP envelope"};
        return false;
    }
    // Set before the Body is examined, so that after the faults below the request already tells
    // which SOAP version the client speaks.
    request.version = soap == ns::Soap12 ? SoapVersion::V12 : SoapVersion::V11;
    const pugi::xml_node body = Child(envelope, "Body");
    // The Body must be in the envelope's own namespace; a SOAP 1.1 Body in a 1.2 envelope is
    // refused.
    if (!body || NamespaceOf(body) != soap) {
        fault = {FaultKind::WellFormed, "the envelope has no Body"};
        return false;
    }
    // The node refers into request.document, so it is valid only while the request lives and its
    // document is not loaded anew.
    request.operation = FirstElement(body);
    if (!request.operation) {
        fault = {FaultKind::WellFormed, "the Body holds no operation"};
        return false;
    }
    request.action = std::string(LocalName(request.operation));
    request.namespaceUri = NamespaceOf(request.operation);
    // A missing Header, or one in another namespace, is no fault: the token just stays absent.
    const pugi::xml_node header = Child(envelope, "Header");
    if (header && NamespaceOf(header) == soap)
        ReadToken(header, request.token);
    return true;
}

// xs:duration as PTZ clients send it: PT5S, PT0.5S, PT1M30S, P0DT0H0M5S.
bool ParseDuration(const std::string& text, double& seconds)
{
    if (text.empty() || text[0] != 'P')
        return false;
    // Written from here on even if the text is refused later, so `seconds` counts only when the
    // result is true.
    seconds = 0;
    bool time = false;
    bool any = false;
    const char* at = text.c_str() + 1;
    while (*at != '\0') {
        // After the T, M means minutes and D is refused; before it, only D is taken, so "P1M" (a
        // month, of no fixed length) is refused. "PT1M30S" adds 60 and 30 to give 90.
        if (*at == 'T') {
            time = true;
            ++at;
            continue;
        }
        char* end = nullptr;
        const double value = std::strtod(at, &end);
        if (end == at || value < 0 || !std::isfinite(value))
            return false;
        // A number with no unit leaves the terminating zero here, which falls through to the
        // refusal below, so `end + 1` never steps past the end of the text.
        const char unit = *end;
        if (unit == 'D' && !time)
            seconds += value * 86400;
        else if (unit == 'H' && time)
            seconds += value * 3600;
        else if (unit == 'M' && time)
            seconds += value * 60;
        else if (unit == 'S' && time)
            seconds += value;
        else
            return false;
        any = true;
        at = end + 1;
    }
    // "P" and "PT" name no quantity and are refused, while "PT0S" is a valid zero.
    return any;
}

// The number must reach the end of the text: "0.5" passes, while "0.5x", "0.5 " and an empty text
// are refused, as are "inf" and "nan". `value` is overwritten even when the result is false.
bool ParseNumber(const char* text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(value);
}

// With `needY` false a missing y keeps the value the vector came with, but a y that is given must
// still be a number. x is stored before y is read, so a refused vector may be half filled.
bool ReadVector(pugi::xml_node element, Vector& vector, bool needY)
{
    if (!element)
        return false;
    const auto x = element.attribute("x");
    const auto y = element.attribute("y");
    if (!x || !ParseNumber(x.value(), vector.x))
        return false;
    if (y) {
        if (!ParseNumber(y.value(), vector.y))
            return false;
    } else if (needY) {
        return false;
    }
    vector.space = element.attribute("space").value();
    return true;
}

// Each input character is replaced once, so the '&' of an entity just written is not escaped
// again. With both kinds of quotes covered, the result fits in attributes as well as in text. Text
// escaped already must not be passed in.
std::string Escape(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&apos;";
            break;
        // Without the cast, the bytes of a UTF-8 sequence would be negative where char is signed,
        // and would be replaced as if they were control characters.
        default:
            // No control character is valid XML 1.0 but these three.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                escaped += '?';
            else
                escaped += c;
        }
    }
    return escaped;
}

// The body goes in as it is, so its caller must have escaped the values in it and may use only the
// prefixes declared here: s, tds, trt, tr2, tptz, tt and ter.
std::string Envelope(SoapVersion version, const std::string& body)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<s:Envelope xmlns:s=\"";
    text += version == SoapVersion::V12 ? ns::Soap12 : ns::Soap11;
    text += "\" xmlns:tds=\"";
    text += ns::Device;
    text += "\" xmlns:trt=\"";
    text += ns::Media;
    text += "\" xmlns:tr2=\"";
    text += ns::Media2;
    text += "\" xmlns:tptz=\"";
    text += ns::Ptz;
    text += "\" xmlns:tt=\"";
    text += ns::Schema;
    text += "\" xmlns:ter=\"http://www.onvif.org/ver10/error\"><s:Body>";
    text += body;
    text += "</s:Body></s:Envelope>\n";
    return text;
}

// For example "not a well-formed SOAP request: the envelope has no Body". The text is not escaped
// yet.
std::string FaultReason(const Fault& fault)
{
    const FaultText& text = TextOf(fault.kind);
    return fault.detail.empty() ? std::string(text.reason) : std::string(text.reason) + ": " + fault.detail;
}

std::string FaultEnvelope(SoapVersion version, const Fault& fault)
{
    const FaultText& text = TextOf(fault.kind);
    const std::string reason = Escape(FaultReason(fault));
    std::string body = "<s:Fault>";
    // SOAP 1.1 has a single flat faultcode and no subcodes, so ONVIF's codes go into its detail
    // element.
    if (version == SoapVersion::V11) {
        body += std::string("<faultcode>") + (text.sender ? "s:Client" : "s:Server") + "</faultcode><faultstring>" +
                reason + "</faultstring><detail><ter:Code>" + text.subcode + "</ter:Code>";
        if (std::strlen(text.subsubcode) != 0)
            body += std::string("<ter:Subcode>") + text.subsubcode + "</ter:Subcode>";
        body += "</detail>";
    } else {
        body += std::string("<s:Code><s:Value>") + (text.sender ? "s:Sender" : "s:Receiver") +
                "</s:Value><s:Subcode><s:Value>" + text.subcode + "</s:Value>";
        // SOAP 1.2 nests its subcodes: the second one goes inside the first, which is closed only
        // afterwards.
        if (std::strlen(text.subsubcode) != 0)
            body += std::string("<s:Subcode><s:Value>") + text.subsubcode + "</s:Value></s:Subcode>";
        body += "</s:Subcode></s:Code><s:Reason><s:Text xml:lang=\"en\">" + reason + "</s:Text></s:Reason>";
    }
    body += "</s:Fault>";
    return Envelope(version, body);
}

int HttpStatusOf(FaultKind kind)
{
    // Has to come first: TooLarge is a sender's fault in the table and would otherwise give 400.
    if (kind == FaultKind::TooLarge)
        return 413;
    return TextOf(kind).sender ? 400 : 500;
}

}  // namespace kirvaned::onvif
