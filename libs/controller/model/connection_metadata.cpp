/*
 * Converts one connection's metadata between JSON and ConnectionMetaData. Reading maps a key to
 * its position in kKeys, and that position selects either a string member through a pointer table
 * or a case of the switch for the members of other types. Writing names the keys again, in the
 * same order, and puts the fields kept in other_fields after them. A new key therefore has to be
 * added to kKeys, to the pointer table and to the writer, and to the switch unless it is plain
 * text.
 */
#include "libs/controller/model/connection_metadata.hpp"

#include "libs/controller/model/json_fields.hpp"
#include "libs/controller/model/json_writer.hpp"

namespace norvane::controller {
namespace {

// The position of a key is its meaning: `texts` and the case numbers in the reader count along
// this list. Inserting a key in the middle shifts each one after it.
constexpr std::array<std::string_view, 24> kKeys{"network",      "type",
                                                 "sourceIP",     "destinationIP",
                                                 "sourceGeoIP",  "destinationGeoIP",
                                                 "sourceIPASN",  "destinationIPASN",
                                                 "sourcePort",   "destinationPort",
                                                 "inboundIP",    "inboundPort",
                                                 "inboundName",  "inboundUser",
                                                 "host",         "dnsMode",
                                                 "uid",          "process",
                                                 "processPath",  "specialProxy",
                                                 "specialRules", "remoteDestination",
                                                 "dscp",         "sniffHost"};

// Only a value that cannot be read as a string is an error here; from_text has no failure to
// report, so an unfamiliar name does not stop the record from being read.
template <class Enum>
Status read_enum(JsonReader& r, Enum& out) {
    auto text = r.read_string();
    if (!text) return std::unexpected(text.error());
    out = Enum::from_text(*text);
    return {};
}

}  // namespace

ConnectionMetaData init_empty_keyed_record() {
    return ConnectionMetaData{};
}

Result<ConnectionMetaData> deserialize_connection_metadata_json(JsonReader& r) {
    ConnectionMetaData m;
    // A null entry sends the key on to the switch, and the nulls stand at 0, 1, 4, 5, 15, 16 and
    // 22, matching its cases. For example, "host" is key 14 and entry 14 is &m.host, while
    // "dnsMode" is key 15 and goes to case 15. The pointers refer into `m`, so it must stay in
    // place until reading ends.
    std::string* texts[] = {nullptr,          nullptr,
                            &m.source_ip,     &m.destination_ip,
                            nullptr,          nullptr,
                            &m.source_ip_asn, &m.destination_ip_asn,
                            &m.source_port,   &m.destination_port,
                            &m.inbound_ip,    &m.inbound_port,
                            &m.inbound_name,  &m.inbound_user,
                            &m.host,          nullptr,
                            nullptr,          &m.process,
                            &m.process_path,  &m.special_proxy,
                            &m.special_rules, &m.remote_destination,
                            nullptr,          &m.sniff_host};
    auto status = read_members(r, kKeys, &m.other_fields, [&](std::size_t i) -> Status {
        if (texts[i]) return read_into(r, *texts[i]);
        switch (i) {
            case 0:
                return read_enum(r, m.network);
            case 1:
                return read_enum(r, m.type);
            case 4:
                return read_into(r, m.source_geo_ip);
            case 5:
                return read_into(r, m.destination_geo_ip);
            case 15:
                return read_enum(r, m.dns_mode);
            case 16:
                return read_u32(r, m.uid);
            case 22:
                return read_u8(r, m.dscp);
        }
        // No present key gets this far. One added with a null entry and no case would, and its
        // value would be left unread.
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return m;
}

void serialize_connection_metadata_json(std::string& out, const ConnectionMetaData& m) {
    JsonObjectWriter w(out);
    w.string("network", m.network.text());
    w.string("type", m.type.text());
    w.string("sourceIP", m.source_ip);
    w.string("destinationIP", m.destination_ip);
    w.optional_string_list_or_null("sourceGeoIP", m.source_geo_ip);
    w.optional_string_list_or_null("destinationGeoIP", m.destination_geo_ip);
    w.string("sourceIPASN", m.source_ip_asn);
    w.string("destinationIPASN", m.destination_ip_asn);
    w.string("sourcePort", m.source_port);
    w.string("destinationPort", m.destination_port);
    w.string("inboundIP", m.inbound_ip);
    w.string("inboundPort", m.inbound_port);
    w.string("inboundName", m.inbound_name);
    w.string("inboundUser", m.inbound_user);
    w.string("host", m.host);
    w.string("dnsMode", m.dns_mode.text());
    w.unsigned_int("uid", m.uid);
    w.string("process", m.process);
    w.string("processPath", m.process_path);
    w.string("specialProxy", m.special_proxy);
    w.string("specialRules", m.special_rules);
    w.string("remoteDestination", m.remote_destination);
    w.unsigned_int("dscp", m.dscp);
    w.string("sniffHost", m.sniff_host);
    // These follow the named members and must be written before close ends the object.
    w.other_fields(m.other_fields);
    w.close();
}

}  // namespace norvane::controller
