/*
 * Turns a JSON snapshot of connections into records and writes such records back as JSON. Reading
 * works downwards on one shared reader: the snapshot's members, the connection list, then each
 * connection and its metadata. Each step must consume exactly its own value, or the next one
 * starts in the wrong place. The first failure is passed up and no partial snapshot is returned.
 * Keys without a named field go to other_fields, which the writer puts after the named members.
 */
#include "libs/records/connections.hpp"

#include <array>

#include "libs/controller/model/json_fields.hpp"
#include "libs/controller/model/json_writer.hpp"

namespace norvane::config {
namespace {

using controller::JsonReader;
using controller::read_into;

// A key's position here is the index that the switch in the read callback receives: "connections"
// is 2 and so case 2. Reorder the array and the cases together; the same holds for
// kConnectionKeys.
constexpr std::array<std::string_view, 4> kSnapshotKeys{"downloadTotal", "uploadTotal", "connections",
                                                        "memory"};
constexpr std::array<std::string_view, 9> kConnectionKeys{
    "id", "metadata", "upload", "download", "start", "chains", "providerChains", "rule", "rulePayload"};

Result<Connection> read_connection(JsonReader& r) {
    Connection c;
    if (auto s = r.begin_object("struct Connection"); !s) return std::unexpected(s.error());
    auto status = controller::read_members(r, kConnectionKeys, &c.other_fields, [&](std::size_t i) -> Status {
        switch (i) {
            case 0:
                return read_into(r, c.id);
            case 1: {
                // The opening brace is consumed here, before the metadata reader takes over for
                // the members.
                if (auto s = r.begin_object("struct ConnectionMetaData"); !s) return s;
                auto meta = controller::deserialize_connection_metadata_json(r);
                if (!meta) return std::unexpected(meta.error());
                c.metadata = std::move(*meta);
                return {};
            }
            case 2:
                return controller::read_u64(r, c.upload);
            case 3:
                return controller::read_u64(r, c.download);
            case 4:
                return read_into(r, c.start);
            case 5:
                return read_into(r, c.chains);
            case 6:
                return read_into(r, c.provider_chains);
            case 7:
                return read_into(r, c.rule);
            case 8:
                return read_into(r, c.rule_payload);
        }
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return c;
}

Status read_connection_list(JsonReader& r, std::optional<std::vector<Connection>>& out) {
    // Two questions in one result: whether reading failed, and, if not, whether a null was there
    // and has been consumed.
    auto null = r.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
        out.reset();
        return {};
    }
    if (auto s = r.begin_array("a sequence"); !s) return s;
    // Filled locally and moved out at the end, so a failure in the middle of the array leaves the
    // caller's list untouched.
    std::vector<Connection> list;
    while (true) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto c = read_connection(r);
        if (!c) return std::unexpected(c.error());
        list.push_back(std::move(*c));
    }
    out = std::move(list);
    return {};
}

void write_connection(std::string& out, const Connection& c) {
    controller::JsonObjectWriter w(out);
    w.string("id", c.id);
    // key() hands back the string to which the value must be appended next, which lets another
    // serializer write the nested object.
    controller::serialize_connection_metadata_json(w.key("metadata"), c.metadata);
    w.unsigned_int("upload", c.upload);
    w.unsigned_int("download", c.download);
    w.string("start", c.start);
    w.string_list("chains", c.chains);
    w.optional_string_list_or_null("providerChains", c.provider_chains);
    w.string("rule", c.rule);
    w.string("rulePayload", c.rule_payload);
    w.other_fields(c.other_fields);
    w.close();
}

}  // namespace

Result<Connections> deserialize_connections_json(std::string_view body) {
    JsonReader r(body);
    Connections snapshot;
    if (auto s = r.begin_object("struct Connections"); !s) return std::unexpected(s.error());
    auto status =
        controller::read_members(r, kSnapshotKeys, &snapshot.other_fields, [&](std::size_t i) -> Status {
            switch (i) {
                case 0:
                    return controller::read_u64(r, snapshot.download_total);
                case 1:
                    return controller::read_u64(r, snapshot.upload_total);
                case 2:
                    return read_connection_list(r, snapshot.connections);
                case 3:
                    return controller::read_u64(r, snapshot.memory);
            }
            return {};
        });
    // Looks for text after the object only if the members were read, so an earlier failure is not
    // replaced.
    if (status) status = r.finish();
    if (!status) return std::unexpected(status.error());
    return snapshot;
}

void serialize_connections_json(std::string& out, const Connections& s) {
    controller::JsonObjectWriter w(out);
    w.unsigned_int("downloadTotal", s.download_total);
    w.unsigned_int("uploadTotal", s.upload_total);
    // Null and an empty list stay distinct: no list gives null, a list without elements gives [].
    if (s.connections) {
        std::string& list = w.key("connections");
        list += '[';
        for (std::size_t i = 0; i < s.connections->size(); ++i) {
            // A comma precedes every element but the first, so two connections give [a,b] with
            // none trailing.
            if (i) list += ',';
            write_connection(list, (*s.connections)[i]);
        }
        list += ']';
    } else {
        w.null("connections");
    }
    w.unsigned_int("memory", s.memory);
    w.other_fields(s.other_fields);
    w.close();
}

}  // namespace norvane::config
