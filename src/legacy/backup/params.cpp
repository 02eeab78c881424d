/*
 * Reads and writes the backup settings file, params.json, and decides where backups go.
 * parse_params feeds the text to ParamsReader, a SAX reader that keeps a stack of frames. Each
 * object or array pushes a frame, and each key or array position picks a Slot saying what the next
 * value fills. Values of unknown members are walked and dropped. The settings may be an object
 * with named members or an array by position. A duplicate key, a wrong type, an out-of-range day
 * or a NUL in backup_dir stops the read with a message.
 */
#include "legacy/backup/params.hpp"

#include <sys/stat.h>

#include <set>
#include <system_error>

#include "util/text.hpp"
#include "util/file.hpp"
#include "util/json_sax.hpp"

namespace orvalis::backup {
namespace fs = std::filesystem;

namespace {

// A Slot names what the next value will fill. Root is the whole document, and Ignore reads a value
// but keeps it nowhere.
enum class Slot { Root, BackupDir, Schedule, Enabled, Time, Days, Day, Ignore };

// One Frame exists per open object or array. `index` counts values in positional arrays, `pending`
// holds the slot chosen by the latest key, and `keys` catches duplicates within this object only.
struct Frame {
    enum class Kind { ParamsObj, ParamsArr, SchedObj, SchedArr, DaysArr, SkipObj, SkipArr } kind;
    size_t index = 0;
    Slot pending = Slot::Ignore;
    std::set<std::string> keys;
};

// The strict reading rule, as SAX events.
class ParamsReader : public jsonsax::SaxCore {
public:
    explicit ParamsReader(std::string_view text) : SaxCore(text, jsonsax::DOCUMENT_WORDS) {}

    // Starts from ParamsConfig defaults, so a member absent from the text keeps its default.
    ParamsConfig cfg;

    // null is accepted only for backup_dir, where it clears the value, or inside an ignored
    // member.
    bool null() {
        return scalar("null", [&](Slot s) {
            if (s == Slot::BackupDir) {
                cfg.backup_dir.reset();
                return true;
            }
            return false;
        });
    }
    bool boolean(bool b) {
        return scalar(b ? "booléen `true`" : "booléen `false`", [&](Slot s) {
            if (s != Slot::Enabled) return false;
            schedule().enabled = b;
            return true;
        });
    }
    bool number_integer(number_integer_t v) {
        // A negative value is mapped to 0 only so that the cast stays defined, and its false range
        // flag still gets it refused. Example: -1 becomes (false, 0, "entier `-1`").
        return day_number(v >= 0 && v <= 255, static_cast<int>(v < 0 ? 0 : v), fmt::format("entier `{}`", v));
    }
    bool number_unsigned(number_unsigned_t v) {
        // Example: 300 fails the range test, so day_number refuses it with the text "entier
        // `300`".
        return day_number(v <= 255, static_cast<int>(v <= 255 ? v : 0), fmt::format("entier `{}`", v));
    }
    // Every float is refused in a numeric slot, even 3.0. The message quotes the number as written
    // in the text.
    bool number_float(number_float_t, const string_t& s) { return day_number(false, 0, fmt::format("nombre `{}`", s)); }
    bool string(string_t& s) {
        return scalar(fmt::format("chaîne \"{}\"", s), [&](Slot slot) {
            if (slot == Slot::BackupDir) {
                // The system would cut the path at the NUL: backups would go to another folder.
                if (s.find('\0') != std::string::npos)
                    return refuse("valeur invalide pour backup_dir : un chemin ne peut pas contenir de caractère nul");
                cfg.backup_dir = s;
                return true;
            }
            if (slot == Slot::Time) {
                schedule().time = s;
                return true;
            }
            return false;
        });
    }
    bool binary(binary_t&) {
        return scalar("binaire", [](Slot) { return false; });
    }

    bool start_object(std::size_t) {
        // take_slot runs first so that array positions advance for objects too. A schedule object
        // resets the schedule to defaults, so members it lacks keep their default values.
        const Slot s = take_slot();
        if (failed() || !enter()) return false;
        switch (s) {
            case Slot::Root: stack_.push_back({Frame::Kind::ParamsObj}); return true;
            case Slot::Schedule:
                cfg.schedule = default_schedule_config();
                stack_.push_back({Frame::Kind::SchedObj});
                return true;
            case Slot::Ignore: stack_.push_back({Frame::Kind::SkipObj}); return true;
            default: return type_fault(s, "objet");
        }
    }
    bool key(string_t& k) {
        Frame& f = stack_.back();
        // Duplicates are refused in every object, including ignored ones. For example,
        // {"x":{"a":1,"a":2}} fails even though "x" is unknown.
        if (!f.keys.insert(k).second) return refuse(fmt::format("membre `{}` en double", k));
        // A key this reader does not know gets Ignore, so its value is walked and dropped whatever
        // its shape.
        f.pending = Slot::Ignore;
        if (f.kind == Frame::Kind::ParamsObj) {
            if (k == "backup_dir") f.pending = Slot::BackupDir;
            if (k == "schedule") f.pending = Slot::Schedule;
        } else if (f.kind == Frame::Kind::SchedObj) {
            if (k == "enabled") f.pending = Slot::Enabled;
            if (k == "time") f.pending = Slot::Time;
            if (k == "days") f.pending = Slot::Days;
        }
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        leave();
        return true;
    }
    bool start_array(std::size_t) {
        const Slot s = take_slot();
        if (failed() || !enter()) return false;
        switch (s) {
            case Slot::Root: stack_.push_back({Frame::Kind::ParamsArr}); return true;
            case Slot::Schedule:
                cfg.schedule = default_schedule_config();
                stack_.push_back({Frame::Kind::SchedArr});
                return true;
            case Slot::Days:
                // The given list replaces the default days, and an empty array leaves no days at
                // all.
                schedule().days.clear();
                stack_.push_back({Frame::Kind::DaysArr});
                return true;
            case Slot::Ignore: stack_.push_back({Frame::Kind::SkipArr}); return true;
            default: return type_fault(s, "tableau");
        }
    }
    bool end_array() {
        stack_.pop_back();
        leave();
        return true;
    }

private:
    std::vector<Frame> stack_;

    ScheduleConfig& schedule() { return cfg.schedule; }

    Slot take_slot() {
        // An empty stack means the value is the document itself.
        if (stack_.empty()) return Slot::Root;
        Frame& f = stack_.back();
        switch (f.kind) {
            case Frame::Kind::ParamsObj:
            case Frame::Kind::SchedObj:
            case Frame::Kind::SkipObj: return f.pending;
            case Frame::Kind::ParamsArr:
                ++f.index;
                if (f.index == 1) return Slot::BackupDir;
                if (f.index == 2) return Slot::Schedule;
                // The refusal is recorded here, and the caller sees it through failed(). Example:
                // [null, {}, 5] fails on the 5. A shorter array such as [null] is accepted, and
                // the missing members keep their defaults.
                refuse("longueur invalide : trop d'éléments, attendu struct ParamsConfig de 2 éléments");
                return Slot::Ignore;
            case Frame::Kind::SchedArr:
                ++f.index;
                if (f.index == 1) return Slot::Enabled;
                if (f.index == 2) return Slot::Time;
                if (f.index == 3) return Slot::Days;
                refuse("longueur invalide : trop d'éléments, attendu struct ScheduleConfig de 3 éléments");
                return Slot::Ignore;
            case Frame::Kind::DaysArr: return Slot::Day;
            case Frame::Kind::SkipArr: return Slot::Ignore;
        }
        return Slot::Ignore;
    }

    static const char* expected(Slot s) {
        switch (s) {
            case Slot::Root: return "struct ParamsConfig";
            case Slot::Schedule: return "struct ScheduleConfig";
            case Slot::BackupDir: return "une chaîne ou null";
            case Slot::Enabled: return "un booléen";
            case Slot::Time: return "une chaîne";
            case Slot::Days: return "un tableau d'entiers de 0 à 255";
            case Slot::Day: return "un entier de 0 à 255";
            case Slot::Ignore: return "une valeur";
        }
        return "une valeur";
    }

    // Returns nullptr for Root, Schedule and Ignore, so the message then names no member.
    static const char* member(Slot s) {
        switch (s) {
            case Slot::BackupDir: return "backup_dir";
            case Slot::Enabled: return "enabled";
            case Slot::Time: return "time";
            case Slot::Days: return "days";
            case Slot::Day: return "un élément de days";
            default: return nullptr;
        }
    }

    // Example: a document that is only the number 5 gives "type invalide : entier `5`, attendu
    // struct ParamsConfig".
    bool type_fault(Slot s, std::string_view found) {
        if (const char* m = member(s))
            return refuse(fmt::format("type invalide pour {} : {}, attendu {}", m, found, expected(s)));
        return refuse(fmt::format("type invalide : {}, attendu {}", found, expected(s)));
    }

    template <class F>
    bool scalar(std::string_view found, F&& accept) {
        const Slot s = take_slot();
        if (failed()) return false;
        if (s == Slot::Ignore || accept(s)) return true;
        return type_fault(s, found);
    }

    // A number in any slot other than a day is a type fault, while an out-of-range day is a value
    // fault. Examples: 5 as enabled gives "type invalide pour enabled : entier `5`, attendu un
    // booléen", and 256 in days gives "valeur invalide : entier `256`, …".
    bool day_number(bool in_range, int value, const std::string& found) {
        const Slot s = take_slot();
        if (failed()) return false;
        if (s == Slot::Ignore) return true;
        if (s != Slot::Day) return type_fault(s, found);
        if (!in_range) return refuse(fmt::format("valeur invalide : {}, attendu un entier de 0 à 255", found));
        schedule().days.push_back(static_cast<std::uint8_t>(value));
        return true;
    }
};

}  // namespace

ScheduleConfig default_schedule_config() { return ScheduleConfig{}; }

Result<ParamsConfig> parse_params(std::string_view text) {
    // The JSON reader would pass over a byte-order mark; the rule does not.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail("marque d'ordre des octets (BOM) refusée à la ligne 1, colonne 1");
    ParamsReader reader(text);
    if (auto r = jsonsax::sax_read(reader); !r) return fail(std::move(r.error()));
    return reader.cfg;
}

// Going through text lets a Json value face the same strict rule and the same messages. dump can
// throw, for example on a string holding invalid UTF-8.
Result<ParamsConfig> params_from_json(const Json& value) {
    std::string text;
    try {
        text = value.dump();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return parse_params(text);
}

Json params_to_json(const ParamsConfig& cfg) {
    Json schedule = Json::object();
    schedule["enabled"] = cfg.schedule.enabled;
    schedule["time"] = cfg.schedule.time;
    Json days = Json::array();
    for (const auto d : cfg.schedule.days) days.push_back(d);
    schedule["days"] = std::move(days);
    Json j = Json::object();
    j["backup_dir"] = opt_json(cfg.backup_dir);
    j["schedule"] = std::move(schedule);
    return j;
}

Result<std::string> params_file_text(const ParamsConfig& cfg) {
    try {
        // The strict handler throws on invalid UTF-8 in a string, and that error is returned.
        // Non-ASCII text is written as is, not escaped.
        return params_to_json(cfg).dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<ParamsConfig> read_params(const fs::path& config_dir) {
    const fs::path file = config_dir / PARAMS_FILE_NAME;
    // Read only from the user's own folder: one that others may change or re-point could choose
    // where the backups go.
    auto there = platform::private_dir_exists(config_dir);
    if (!there) return failf("Lecture de params.json : {}", there.error());
    struct stat st {};
    // Any stat failure, not only a missing file, gives the default settings.
    if (!*there || ::stat(file.c_str(), &st) != 0) return ParamsConfig{};
    auto text = file::read_small_file(file);
    if (!text) return failf("Lecture de params.json : {}", text.error());
    // The bytes are checked as UTF-8 before parsing, so the JSON reader never sees invalid text.
    if (!text::is_valid_utf8(*text)) return fail("Lecture de params.json : contenu qui n'est pas de l'UTF-8 valide");
    return with_step(parse_params(*text), "Format de params.json invalide");
}

Result<void> write_params(const fs::path& config_dir, const ParamsConfig& cfg) {
    // The folder is made private before anything is written, and the file is written atomically
    // with mode 0600.
    if (auto dir = platform::private_dir(config_dir); !dir)
        return failf("Création du dossier de config : {}", dir.error());
    auto text = params_file_text(cfg);
    if (!text) return failf("Sérialisation : {}", text.error());
    if (auto r = file::write_atomic(config_dir / PARAMS_FILE_NAME, *text, 0600); !r)
        return failf("Écriture de params.json : {}", r.error());
    return {};
}

BackupFolder resolve_backup_folder(const ParamsConfig& cfg, const platform::UserFolders& folders,
                                   const platform::Installation& inst) {
    // An empty or whitespace-only backup_dir counts as unset, while any other value is used
    // untrimmed. The two default folders are built with the flag set to true, and the user's
    // choice is built without it. Example: "  " with a known Documents folder gives
    // Documents/Orvalis/backups.
    if (cfg.backup_dir && !text::trim(*cfg.backup_dir).empty()) return fs::path(*cfg.backup_dir);
    if (folders.documents) return BackupFolder(*folders.documents / "Orvalis" / "backups", true);
    // The installation's own folder for backups, the program's own too: another account that may
    // write in the installation must not choose, by a link or a swap, where backups go and what
    // their rotation deletes.
    return BackupFolder(inst.default_backup_dir, true);
}

fs::path resolve_backup_dir(const ParamsConfig& cfg, const platform::UserFolders& folders,
                            const platform::Installation& inst) {
    return resolve_backup_folder(cfg, folders, inst).path;
}

Result<BackupPlace> backup_place(const fs::path& config_dir, const platform::UserFolders& folders,
                                 const platform::Installation& inst) {
    // A read failure is returned unchanged. Otherwise a folder is always resolved, falling back to
    // the defaults.
    auto params = read_params(config_dir);
    if (!params) return fail(params.error());
    BackupFolder folder = resolve_backup_folder(*params, folders, inst);
    return BackupPlace{std::move(*params), std::move(folder)};
}

Result<BackupPlace> backup_place(const platform::UserFolders& folders, const platform::Installation& inst) {
    // Finds the config folder from the user folders, then reads the settings from it as the
    // overload above does.
    auto dir = platform::resolve_config_dir(folders);
    if (!dir) return fail(dir.error());
    return backup_place(*dir, folders, inst);
}

}  // namespace orvalis::backup
