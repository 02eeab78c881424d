/*
 * Reads one JSON text into a Record indexed by member, then turns its values into typed results.
 * Handler runs on the shared SAX core and keeps only the values directly inside the outermost
 * object or array: in an object each is filed under its key's index in `names`, in an array under
 * its position. The getters then check each value's kind and place any fault by line and column
 * from the byte offsets kept while reading.
 */
#include "updater/api/strict_json.hpp"

#include <limits>

#include <fmt/format.h>

#include "util/json_sax.hpp"

namespace orvalis::updater::strict {
namespace {

// Marks that no known member's value is pending: before any key, or after an unknown one.
constexpr size_t npos = std::numeric_limits<size_t>::max();

// Integer and Unsigned share "entier", so an error never shows which of the two the parser chose.
const char* kind_name(Value::Kind k) {
    switch (k) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return "booléen";
        case Value::Kind::Integer:
        case Value::Kind::Unsigned: return "entier";
        case Value::Kind::Float: return "nombre décimal";
        case Value::Kind::String: return "texte";
        case Value::Kind::Object: return "objet";
        case Value::Kind::Array: return "tableau";
    }
    return "valeur";
}

// The record's words for the faults of the strict core.
constexpr jsonsax::Words kWords = {" (ligne {}, colonne {})", "imbrication trop profonde, plus de {} niveaux",
                                   "JSON invalide"};

struct Handler : jsonsax::SaxCore {
    Record& rec;
    enum class Top { None, Object, Array } top = Top::None;
    size_t member = npos;  // index of the member whose value comes next (object form)
    size_t count = 0;      // values seen (array form)

    explicit Handler(Record& r) : SaxCore(r.source, kWords), rec(r) {}

    // Depth 0 is a bare scalar, which is refused; values deeper than 1 are skipped, because their
    // container was already filed as one Object or Array value.
    bool value(Value v) {
        if (depth() == 0) return refuse("un objet ou un tableau est attendu");
        if (depth() > 1) return true;
        v.end = read();
        size_t i;
        if (top == Top::Object) {
            i = member;
            member = npos;
            // A value after an unknown key is dropped, and member is reset so that a key applies
            // to one value only.
            if (i == npos) return true;
            if (rec.values[i]) return refuse(fmt::format("membre {} en double", rec.names[i]));
        } else {
            i = count++;
            // With eight names, the ninth array value fails as "tableau de plus de 8 valeurs".
            if (i >= rec.names.size()) return refuse(fmt::format("tableau de plus de {} valeurs", rec.names.size()));
        }
        rec.values[i] = std::move(v);
        return true;
    }

    bool open(Top t) {
        if (depth() == 0) {
            top = t;
            return enter();
        }
        // A container at depth 1 is first filed as a value of its kind, so a getter can report it
        // as objet or tableau, and is then entered.
        return value(Value{t == Top::Object ? Value::Kind::Object : Value::Kind::Array}) && enter();
    }

    bool close() {
        leave();
        if (depth() == 0) {
            rec.end = read();
            // Checked only when the outermost array closes: seven values against eight names gives
            // "tableau de 7 valeurs au lieu de 8".
            if (top == Top::Array && count != rec.names.size())
                return refuse(fmt::format("tableau de {} valeurs au lieu de {}", count, rec.names.size()));
        }
        return true;
    }

    bool null() { return value(Value{Value::Kind::Null}); }
    bool boolean(bool b) {
        Value v{Value::Kind::Bool};
        v.boolean = b;
        return value(std::move(v));
    }
    bool number_integer(number_integer_t n) {
        Value v{Value::Kind::Integer};
        v.integer = n;
        return value(std::move(v));
    }
    bool number_unsigned(number_unsigned_t n) {
        Value v{Value::Kind::Unsigned};
        v.unsigned_ = n;
        return value(std::move(v));
    }
    // Only a float's kind is kept, so opt_u64 rejects 1.0 as a "nombre décimal".
    bool number_float(number_float_t, const string_t&) { return value(Value{Value::Kind::Float}); }
    bool string(string_t& s) {
        Value v{Value::Kind::String};
        v.text = std::move(s);
        return value(std::move(v));
    }
    bool binary(binary_t&) { return value(Value{Value::Kind::Array}); }
    bool start_object(size_t) { return open(Top::Object); }
    bool end_object() { return close(); }
    bool start_array(size_t) { return open(Top::Array); }
    bool end_array() { return close(); }
    bool key(string_t& k) {
        if (depth() != 1) return true;
        member = npos;
        // There is no break, so the last equal name wins; a key not in names leaves member at
        // npos.
        for (size_t i = 0; i < rec.names.size(); ++i)
            if (rec.names[i] == k) member = i;
        return true;
    }
};

}  // namespace

std::string Record::where(size_t offset) const {
    const auto [line, col] = jsonsax::line_column(source, offset);
    return fmt::format("ligne {}, colonne {}", line, col);
}

Result<Record> read_record(std::string_view text, std::span<const std::string_view> names) {
    // One empty slot per name, so an absent member reads as missing; source is a view of `text`,
    // which must outlive every getter call.
    Record rec{text, names, std::vector<std::optional<Value>>(names.size()), 0};
    Handler h(rec);
    if (auto r = jsonsax::sax_read(h); !r) return fail(std::move(r.error()));
    return rec;
}

namespace {

// Placed at the record's end, since a missing member has no position of its own.
Error missing(const Record& r, size_t i) { return failf("membre {} manquant ({})", r.names[i], r.where(r.end)); }

Error wrong(const Record& r, size_t i, const Value& v, std::string_view expected) {
    return failf("{} : {} attendu, {} reçu ({})", r.names[i], expected, kind_name(v.kind), r.where(v.end));
}

}  // namespace

// A null required member reaches the kind test and reads as "texte attendu, null reçu", not as
// missing.
Result<std::string> Record::text(size_t i) const {
    const auto& v = values[i];
    if (!v) return missing(*this, i);
    if (v->kind != Value::Kind::String) return wrong(*this, i, *v, "texte");
    return v->text;
}

Result<std::optional<std::string>> Record::opt_text(size_t i) const {
    const auto& v = values[i];
    if (!v || v->kind == Value::Kind::Null) return std::optional<std::string>();
    if (v->kind != Value::Kind::String) return wrong(*this, i, *v, "texte");
    return std::optional<std::string>(v->text);
}

Result<bool> Record::boolean(size_t i) const {
    const auto& v = values[i];
    if (!v) return missing(*this, i);
    if (v->kind != Value::Kind::Bool) return wrong(*this, i, *v, "booléen");
    return v->boolean;
}

Result<std::optional<bool>> Record::opt_boolean(size_t i) const {
    const auto& v = values[i];
    if (!v || v->kind == Value::Kind::Null) return std::optional<bool>();
    if (v->kind != Value::Kind::Bool) return wrong(*this, i, *v, "booléen");
    return std::optional<bool>(v->boolean);
}

Result<std::optional<std::uint64_t>> Record::opt_u64(size_t i) const {
    const auto& v = values[i];
    if (!v || v->kind == Value::Kind::Null) return std::optional<std::uint64_t>();
    if (v->kind == Value::Kind::Unsigned) return std::optional<std::uint64_t>(v->unsigned_);
    // Non-negative signed integers are accepted too; -3 gives "entier positif attendu, entier
    // reçu", while 1.5 or a text gets the 64-bit wording.
    if (v->kind == Value::Kind::Integer && v->integer >= 0)
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v->integer));
    if (v->kind == Value::Kind::Integer) return wrong(*this, i, *v, "entier positif");
    return wrong(*this, i, *v, "entier positif sur 64 bits");
}

}  // namespace orvalis::updater::strict
