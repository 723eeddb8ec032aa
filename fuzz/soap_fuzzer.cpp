// SPDX-License-Identifier: MIT
// Feeds kirvaned's ONVIF reader fuzzer-chosen request bodies, as an HTTP
// POST carries them. Every outcome must be a request whose operation and
// arguments the door can read without a further check, or a fault whose
// answer is well-formed XML; so must every answer written from what was
// read. A crash, an exception or a broken invariant is a finding.
#include "soap.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace kirvaned::onvif;

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "soap fuzzer: %s\n", what);
        std::abort();
    }
}

void CheckWellFormed(const std::string& text, const char* what)
{
    pugi::xml_document document;
    Check(document.load_buffer(text.data(), text.size()), what);
}

// Reads every element as the operations do: their names, namespaces,
// texts, vectors and durations, each written back into an answer.
void Walk(pugi::xml_node node, SoapVersion version, int depth)
{
    if (depth > 64)
        return;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        const std::string text = Text(child);
        const std::string name(LocalName(child));
        NamespaceOf(child);
        Vector vector;
        if (ReadVector(child, vector))
            Check(vector.x == vector.x && vector.y == vector.y, "a vector that is not a number");
        double seconds = 0;
        if (ParseDuration(text, seconds))
            Check(seconds >= 0 && seconds == seconds, "a duration below zero");
        CheckWellFormed(Envelope(version, "<tt:Name>" + Escape(name + text + vector.space) + "</tt:Name>"),
                        "an answer with read text is not well-formed");
        Walk(child, version, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    SoapRequest request;
    Fault fault;
    if (!ParseSoap(input, request, fault)) {
        Check(HttpStatusOf(fault.kind) >= 400, "a fault without an error status");
        CheckWellFormed(FaultEnvelope(SoapVersion::V12, fault), "a fault that is not well-formed");
        CheckWellFormed(FaultEnvelope(SoapVersion::V11, fault), "a SOAP 1.1 fault that is not well-formed");
        return 0;
    }
    Check(input.size() <= MaxBodyBytes, "a body over the cap was read");
    Check(request.operation && !request.action.empty(), "a request without its operation");
    for (pugi::xml_node node = request.document.first_child(); node; node = node.next_sibling())
        Check(node.type() != pugi::node_doctype, "a request with a DTD was read");
    if (request.token.present)
        CheckWellFormed(Envelope(request.version, "<tt:Name>" + Escape(request.token.user) + "</tt:Name>"),
                        "an answer naming the user is not well-formed");
    Walk(request.operation, request.version, 0);
    return 0;
}
