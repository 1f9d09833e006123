#include <algorithm>
#include <nlohmann/json.hpp>

#include "libs/bindings/writers.hpp"
#include "libs/codec/ascii.hpp"

namespace norvane::bindings {

namespace {

using Kind = TypeShape::Kind;

bool is_identifier(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool ok = codec::is_ascii_alpha(c) || c == '_' || c == '$' || (i > 0 && codec::is_ascii_digit(c));
        if (!ok) return false;
    }
    return true;
}

std::string js_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump();
}

std::string property_key(std::string_view name) {
    return is_identifier(name) ? std::string(name) : js_string(name);
}

// A doc comment with one ` *` line per doc line; the text keeps its own
// leading blank.
std::string doc_comment(std::string_view doc, std::string_view indent) {
    if (doc.empty()) return {};
    std::string body(doc);
    for (std::size_t at = 0; (at = body.find("*/", at)) != std::string::npos; at += 3)
        body.replace(at, 2, "*\\/");
    std::string out(indent);
    out += "/**\n";
    std::size_t start = 0;
    while (true) {
        std::size_t end = body.find('\n', start);
        std::string_view line =
            std::string_view(body).substr(start, end == std::string::npos ? end : end - start);
        out += indent;
        out += " *";
        // Doc lines keep the blank after the comment marker; add one where a
        // text was written without it.
        if (!line.empty() && line.front() != ' ') out += ' ';
        out += line;
        out += '\n';
        if (end == std::string::npos) break;
        start = end + 1;
    }
    out += indent;
    out += " */\n";
    return out;
}

class Renderer {
public:
    explicit Renderer(const TypeCollection& types) : types_(types) {}

    std::string type(const TypeShape& shape) const {
        switch (shape.kind) {
            case Kind::Primitive:
                return primitive_type(shape.primitive);
            case Kind::List:
                return element(shape.elements[0]) + "[]";
            case Kind::Map:
                return "{ [key in " + type(shape.elements[0]) + "]?: " + type(shape.elements[1]) + " }";
            case Kind::Tuple: {
                if (shape.elements.empty()) return "null";
                std::string out = "[";
                for (std::size_t i = 0; i < shape.elements.size(); ++i) {
                    if (i) out += ", ";
                    out += type(shape.elements[i]);
                }
                return out + "]";
            }
            case Kind::Nullable: {
                std::string inner = type(shape.elements[0]);
                if (inner == "null" || inner.ends_with(" | null")) return inner;
                return inner + " | null";
            }
            case Kind::Reference:
            case Kind::Recursion:
                return reference(shape);
            case Kind::Inline:
                return type(shape.elements[0]);
            case Kind::Generic:
                return shape.identity;
            case Kind::Struct:
                return struct_type(shape, {});
            case Kind::Enum:
                return enum_type(shape);
        }
        return "never";
    }

    // A named type's body; a struct with named members is laid out one
    // member a line with its doc.
    std::string definition(const TypeShape& shape) const {
        if (shape.kind == Kind::Struct && shape.members.form == MemberForm::Named &&
            !flag_attribute(shape.attributes, attr::kTransparent))
            return struct_type(shape, "  ");
        return type(shape);
    }

private:
    static std::string primitive_type(PrimitiveKind kind) {
        switch (kind) {
            case PrimitiveKind::Bool:
                return "boolean";
            case PrimitiveKind::Char:
            case PrimitiveKind::String:
                return "string";
            default:
                return "number";
        }
    }

    std::string element(const TypeShape& shape) const {
        std::string out = type(shape);
        if (out.find(' ') != std::string::npos && !out.starts_with("{") && !out.starts_with("["))
            return "(" + out + ")";
        return out;
    }

    std::string reference(const TypeShape& shape) const {
        std::string name;
        if (const auto* record = types_.find(shape.identity); record && !record->name.empty()) {
            name = record->name;
        } else {
            name = shape.identity;
        }
        if (shape.generics.empty()) return name;
        name += "<";
        for (std::size_t i = 0; i < shape.generics.size(); ++i) {
            if (i) name += ", ";
            name += type(shape.generics[i].shape);
        }
        return name + ">";
    }

    // The members of an object; `rule` is the rename-all rule in force.
    // Flattened members come back in `merged`.
    // Keys the reader fills in with defaults may be left out by a sender;
    // `defaults` says the container has such a rule for all its members.
    std::vector<std::string> members(const MemberList& list, std::string_view rule, std::string_view indent,
                                     std::vector<std::string>& merged, bool defaults = false) const {
        std::vector<std::string> out;
        for (const auto& member : list.fields) {
            const FieldDescription& f = member.field;
            if (!f.shape || flag_attribute(f.attributes, attr::kSkipSerializing)) continue;
            if (flag_attribute(f.attributes, attr::kFlatten)) {
                merged.push_back(type(*f.shape));
                continue;
            }
            const std::string* rename = text_attribute(f.attributes, attr::kRenameSerialize);
            std::string wire = rename ? *rename : apply_rename_rule(member.name, rule);
            bool may_be_missing = f.optional || defaults || f.attributes.contains(attr::kSkipSerializingIf) ||
                                  flag_attribute(f.attributes, attr::kFieldDefault);
            std::string line = indent.empty() ? std::string() : doc_comment(f.doc, indent);
            line += indent;
            line += property_key(wire);
            line += may_be_missing ? "?: " : ": ";
            line += type(*f.shape);
            out.push_back(std::move(line));
        }
        return out;
    }

    static std::string object(const std::vector<std::string>& lines, std::string_view indent) {
        if (lines.empty()) return "Record<string, never>";
        if (indent.empty()) {
            std::string out = "{ ";
            for (const auto& line : lines) out += line + "; ";
            return out + "}";
        }
        std::string out = "{\n";
        for (const auto& line : lines) out += line + ";\n";
        return out + "}";
    }

    static std::string with_merged(std::string body, const std::vector<std::string>& merged) {
        for (const auto& m : merged) body += " & " + m;
        return body;
    }

    std::string struct_type(const TypeShape& shape, std::string_view indent) const {
        const MemberList& list = shape.members;
        if (list.form == MemberForm::Unit) return "null";
        if (list.form == MemberForm::Unnamed || flag_attribute(shape.attributes, attr::kTransparent)) {
            if (list.fields.size() == 1 && list.fields[0].field.shape)
                return type(*list.fields[0].field.shape);
            std::vector<TypeShape> elements;
            for (const auto& f : list.fields)
                if (f.field.shape) elements.push_back(*f.field.shape);
            return type(tuple_of(std::move(elements)));
        }
        const std::string* rule = text_attribute(shape.attributes, attr::kRenameAllSerialize);
        std::vector<std::string> merged;
        auto lines = members(list, rule ? *rule : std::string_view{}, indent, merged,
                             flag_attribute(shape.attributes, attr::kContainerDefault));
        return with_merged(object(lines, indent), merged);
    }

    std::string variant_data(const VariantDescription& variant, std::string_view rule) const {
        const MemberList& list = variant.fields;
        if (list.form == MemberForm::Unnamed) {
            if (list.fields.size() == 1 && list.fields[0].field.shape)
                return type(*list.fields[0].field.shape);
            std::vector<TypeShape> elements;
            for (const auto& f : list.fields)
                if (f.field.shape) elements.push_back(*f.field.shape);
            return type(tuple_of(std::move(elements)));
        }
        if (list.form == MemberForm::Unit) return "null";
        std::vector<std::string> merged;
        return with_merged(object(members(list, rule, {}, merged), {}), merged);
    }

    std::string enum_type(const TypeShape& shape) const {
        const std::string* rule = text_attribute(shape.attributes, attr::kRenameAllSerialize);
        const std::string* tag = text_attribute(shape.attributes, attr::kTag);
        const std::string* content = text_attribute(shape.attributes, attr::kContent);
        bool untagged = flag_attribute(shape.attributes, attr::kUntagged);
        std::vector<std::string> forms;
        for (const auto& [name, variant] : shape.variants) {
            if (variant.skip) continue;
            const std::string* rename = text_attribute(variant.attributes, attr::kVariantRenameSerialize);
            std::string wire = rename ? *rename : apply_rename_rule(name, rule ? *rule : std::string_view{});
            const std::string* inner_rule =
                text_attribute(variant.attributes, attr::kVariantRenameAllSerialize);
            std::string_view member_rule = inner_rule ? std::string_view(*inner_rule) : std::string_view{};
            const MemberList& list = variant.fields;
            if (untagged) {
                forms.push_back(variant_data(variant, member_rule));
                continue;
            }
            if (!tag) {
                if (list.form == MemberForm::Unit)
                    forms.push_back(js_string(wire));
                else
                    forms.push_back("{ " + property_key(wire) + ": " + variant_data(variant, member_rule) +
                                    " }");
                continue;
            }
            std::string head = property_key(*tag) + ": " + js_string(wire);
            if (content) {
                if (list.form == MemberForm::Unit)
                    forms.push_back("{ " + head + " }");
                else
                    forms.push_back("{ " + head + "; " + property_key(*content) + ": " +
                                    variant_data(variant, member_rule) + " }");
                continue;
            }
            std::vector<std::string> merged;
            std::vector<std::string> lines{head};
            if (list.form == MemberForm::Named) {
                auto rest = members(list, member_rule, {}, merged);
                lines.insert(lines.end(), rest.begin(), rest.end());
                forms.push_back(with_merged(object(lines, {}), merged));
            } else if (list.form == MemberForm::Unnamed && list.fields.size() == 1 &&
                       list.fields[0].field.shape) {
                // A newtype variant carries its struct's members beside the tag.
                forms.push_back(object(lines, {}) + " & " + type(*list.fields[0].field.shape));
            } else {
                forms.push_back(object(lines, {}));
            }
        }
        if (forms.empty()) return "never";
        std::string out;
        for (std::size_t i = 0; i < forms.size(); ++i) {
            if (i) out += " | ";
            out += forms[i];
        }
        return out;
    }

    const TypeCollection& types_;
};

}  // namespace

std::string typescript_type(const TypeShape& shape, const TypeCollection& types) {
    return Renderer(types).type(shape);
}

std::string write_typescript(const FrontendBindings& bindings) {
    Renderer render(bindings.types);
    std::string out;
    out += "// Generated by norvane-bindings from the application's command table and type\n";
    out += "// descriptions. Do not edit: run the `bindings` build target instead.\n\n";
    out += R"ts(/* eslint-disable */

export type Result<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };

/** A channel the page opens for a command to send messages back on while it runs. */
export interface Channel<T> {
  readonly id: number;
  onmessage: ((message: T) => void) | null;
  toJSON(): string;
  close(): void;
}

interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  Channel: new (onmessage?: (message: unknown) => void) => Channel<unknown>;
  listen(event: string, callback: (event: { event: string; payload: unknown }) => void): () => void;
}

function bridge(): Bridge {
  const found = (globalThis as { __NORVANE_IPC__?: Bridge }).__NORVANE_IPC__;
  if (!found) throw new Error("the command bridge is not available");
  return found;
}

export function makeChannel<T>(onmessage?: (message: T) => void): Channel<T> {
  return new (bridge().Channel)(onmessage as ((message: unknown) => void) | undefined) as Channel<T>;
}

async function call<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  return (await bridge().invoke(cmd, args)) as T;
}

async function callResult<T, E>(cmd: string, args: Record<string, unknown>): Promise<Result<T, E>> {
  try {
    return { status: "ok", data: await call<T>(cmd, args) };
  } catch (error) {
    if (error instanceof Error) throw error;
    return { status: "error", error: error as E };
  }
}

)ts";

    std::vector<const NamedTypeDescription*> records = bindings.types.records();
    std::sort(records.begin(), records.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
    for (const auto* record : records) {
        // Generic types are the exporter's own; the page has its own forms.
        if (!record->shape || !record->generics.empty()) continue;
        out += doc_comment(record->doc, "");
        out += "export type " + record->name + " = " + render.definition(*record->shape) + ";\n\n";
    }

    out += "export const commands = {\n";
    for (const auto& command : bindings.commands) {
        out += doc_comment(command.doc, "  ");
        // A parameter may be left out only when no required one follows it.
        std::vector<bool> may_omit(command.arguments.size(), false);
        for (std::size_t i = command.arguments.size(); i-- > 0;) {
            if (command.arguments[i].type.kind != Kind::Nullable) break;
            may_omit[i] = true;
        }
        std::string params;
        std::string keys;
        for (std::size_t i = 0; i < command.arguments.size(); ++i) {
            const auto& argument = command.arguments[i];
            std::string name = snake_to_camel(argument.name);
            if (i) {
                params += ", ";
                keys += ", ";
            }
            params += name + (may_omit[i] ? "?: " : ": ") + render.type(argument.type);
            keys += name;
        }
        std::string args = keys.empty() ? "{}" : "{ " + keys + " }";
        std::string returns;
        std::string body;
        const auto& result = command.result;
        if (!result) {
            returns = "Promise<void>";
            body = "await call<unknown>(" + js_string(command.name) + ", " + args + ");";
        } else if (result->kind == Kind::Reference && result->identity == kResultIdentity) {
            std::string t = render.type(result->generics[0].shape);
            std::string e = render.type(result->generics[1].shape);
            returns = "Promise<Result<" + t + ", " + e + ">>";
            body = "return callResult<" + t + ", " + e + ">(" + js_string(command.name) + ", " + args + ");";
        } else {
            std::string t = render.type(*result);
            returns = "Promise<" + t + ">";
            body = "return call<" + t + ">(" + js_string(command.name) + ", " + args + ");";
        }
        out += "  async " + snake_to_camel(command.name) + "(" + params + "): " + returns + " {\n";
        out += "    " + body + "\n  },\n";
    }
    out += "};\n\n";

    if (const auto* payloads = bindings.types.find(bindings.event_payloads_identity);
        payloads && payloads->shape) {
        out += "/** Payload of each event the application sends to the page, by event name. */\n";
        out += "export type EventPayloads = " + payloads->name + ";\n\n";
        out += R"ts(export function listen<K extends keyof EventPayloads>(
  event: K,
  callback: (payload: EventPayloads[K]) => void,
): () => void {
  return bridge().listen(event, (received) => callback(received.payload as EventPayloads[K]));
}
)ts";
    }
    return out;
}

}  // namespace norvane::bindings
