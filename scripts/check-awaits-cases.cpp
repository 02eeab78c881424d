// The forms that scripts/check-awaits tells apart. Each case is one line; a line marked "twice" is
// a statement that g++ 12 compiles into a double destruction, a case marked "fails" reaches one
// elsewhere, the others are safe.
//   scripts/check-awaits --self-test   the check reports exactly the lines marked "twice"
//   scripts/check-awaits --prove       g++ with AddressSanitizer runs each case: exactly the marked
//                                      ones fail (run it again on a new g++)
// Probe holds its text on the heap, so that a second destruction is a double free, and flags it.
// One case a line is what the marks rely on, so clang-format leaves this file as it is.
// clang-format off
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace orvalis::await_cases {

using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

// Counters shared by every case: made counts constructions of Probe, destroyed counts destructor
// runs, twice counts runs on a Probe already destroyed.
int made = 0, destroyed = 0, twice = 0;

struct Probe {
    static constexpr unsigned LIVE = 0x1151, DEAD = 0xdead;
    // Each new Probe starts LIVE whatever it was copied or moved from, since neither constructor
    // copies state.
    unsigned state = LIVE;
    std::string text = std::string(40, 'p');
    Probe() { ++made; }
    // Copies and moves count in made too, so made equals destroyed only when each Probe built is
    // destroyed exactly once.
    Probe(const Probe& o) : text(o.text) { ++made; }
    Probe(Probe&& o) noexcept : text(std::move(o.text)) { ++made; }
    ~Probe() {
        // A second destructor run on the same object finds DEAD and counts in twice; it also
        // counts in destroyed, so the totals no longer balance.
        if (state != LIVE) ++twice;
        state = DEAD;
        ++destroyed;
    }
    // Each callee reads this after its suspension, so a Probe already destroyed is touched there.
    size_t size() const { return text.size(); }
};

struct Agg {  // an aggregate
    Probe p;
};
// Holds a string but no Probe: a double destruction of it can show only as a double free under the
// sanitizer, never in twice.
struct AggText {
    std::string s;
    int n;
};
// Its members are plain ints, so a second destruction of it has nothing to free.
struct Plain {  // an aggregate without a destructor
    int a, b;
};
// An aggregate whose coroutine member reads p after suspending, so the object it is called on must
// outlive the suspension.
struct Holder {
    Probe p;
    awaitable<size_t> method() const;
};
// Differs from Holder only by its constructor, which is what sets the two object-of-a-call cases
// apart.
struct Built {  // not an aggregate: its constructor builds it
    Probe p;
    Built() {}
    awaitable<size_t> method() const;
};

// Each callee suspends once before it uses its argument.
awaitable<void> hop() { co_await asio::post(co_await asio::this_coro::executor, use_awaitable); }
awaitable<size_t> Holder::method() const { co_await hop(); co_return p.size(); }
awaitable<size_t> Built::method() const { co_await hop(); co_return p.size(); }
// Suspends once and yields 1, for cases that need an await with no argument.
awaitable<size_t> no_args() { co_await hop(); co_return 1; }
awaitable<size_t> by_string(std::string s) { co_await hop(); co_return s.size(); }
awaitable<size_t> by_probe(Probe p) { co_await hop(); co_return p.size(); }
awaitable<size_t> by_agg(Agg a) { co_await hop(); co_return a.p.size(); }
awaitable<size_t> by_agg_ref(const Agg& a) { co_await hop(); co_return a.p.size(); }
awaitable<size_t> by_text(AggText a) { co_await hop(); co_return a.s.size(); }
awaitable<size_t> by_plain(Plain a) { co_await hop(); co_return size_t(a.a + a.b); }
awaitable<size_t> by_pair(std::pair<std::string, int> p) { co_await hop(); co_return p.first.size(); }
awaitable<size_t> by_array(std::array<std::string, 2> a) { co_await hop(); co_return a[0].size(); }
awaitable<size_t> by_default(int n, Agg a = {}) { co_await hop(); co_return a.p.size() + size_t(n); }
awaitable<size_t> by_duration(std::chrono::steady_clock::duration d) { co_await hop(); co_return size_t(d.count() > 0); }
awaitable<size_t> by_address(asio::ip::address a) { co_await hop(); co_return a.is_v4() ? 4 : 6; }
awaitable<size_t> by_int(int i) { co_await hop(); co_return size_t(i); }
// Calls f only after suspending, so f must still be alive when the coroutine resumes.
template <class F>
awaitable<size_t> by_fn(F f) { co_await hop(); co_return f(); }
// Has no co_ keyword, so it is an ordinary function: f runs at once and the coroutine it returns
// receives only an int.
template <class F>
awaitable<size_t> not_a_coroutine(F f) { return by_int(int(f())); }
awaitable<Agg> makes_agg() { co_await hop(); co_return Agg{}; }
// Returns a fresh Agg from a plain call, the unbraced counterpart of Agg{} in the aggregate cases.
Agg agg() { return Agg{}; }
size_t size_of(const Agg& a) { return a.p.size(); }
// An ordinary function taking an awaited value and a lambda side by side, for the beside-the-await
// case.
template <class F>
size_t call(size_t n, F f) { return n + f(); }
template <class F>  // the breach is in the instantiations whose F has a destructor
awaitable<size_t> forwarding(F f) { co_return co_await by_fn([f] { return f(); }); }  // twice

// Each case in this block creates a lambda, string or aggregate with a destructor in the same full
// expression as a co_await, or in a declaration that contains one, either itself or, for the last,
// inside forwarding.
awaitable<size_t> lambda_capture_init() { co_return co_await by_fn([p = Probe{}] { return p.size(); }); }  // twice
awaitable<size_t> lambda_copy_capture() { Probe p; co_return co_await by_fn([p] { return p.size(); }); }  // twice
awaitable<size_t> lambda_capture_string() { std::string s(40, 's'); co_return co_await by_fn([s] { return s.size(); }); }  // twice
awaitable<size_t> lambda_to_a_function() { co_return co_await not_a_coroutine([p = Probe{}] { return p.size(); }); }  // twice
awaitable<size_t> lambda_to_co_spawn() { co_return co_await asio::co_spawn(co_await asio::this_coro::executor, [p = Probe{}]() -> awaitable<size_t> { co_return p.size(); }, use_awaitable); }  // twice
awaitable<size_t> lambda_beside_the_await() { co_return call(co_await no_args(), [p = Probe{}] { return p.size(); }); }  // twice
awaitable<size_t> lambda_called_in_the_operand() { co_return co_await by_int([p = Probe{}] { return int(p.size()); }()); }  // twice
awaitable<size_t> lambda_declared_with_an_await() { auto f = [p = Probe{}, n = co_await no_args()] { return p.size() + n; }; co_return f(); }  // twice
awaitable<size_t> aggregate_braced() { co_return co_await by_agg(Agg{}); }  // twice
awaitable<size_t> aggregate_braced_argument() { co_return co_await by_agg({}); }  // twice
awaitable<size_t> aggregate_parenthesised() { co_return co_await by_agg(Agg(Probe{})); }  // twice
awaitable<size_t> aggregate_to_a_reference() { co_return co_await by_agg_ref(Agg{}); }  // twice
awaitable<size_t> aggregate_of_a_string() { std::string s(40, 's'); co_return co_await by_text(AggText{s, 1}); }  // twice
awaitable<size_t> aggregate_beside_the_await() { co_return co_await no_args() + size_of(Agg{}); }  // twice
awaitable<size_t> aggregate_declared_with_an_await() { AggText a{std::string(40, 's'), int(co_await no_args())}; co_return a.s.size(); }  // twice
awaitable<size_t> aggregate_of_a_library() { co_return co_await by_array(std::array<std::string, 2>{std::string(40, 'a'), "b"}); }  // twice
awaitable<size_t> aggregate_default_argument() { co_return co_await by_default(1); }  // twice
awaitable<size_t> aggregate_object_of_a_call() { co_return co_await Holder{}.method(); }  // twice
// The lambda is named and moved here, as in named_lambda_moved; the mark points at forwarding,
// which builds a capturing lambda of F inside its own co_await.
awaitable<size_t> lambda_in_a_template() { auto f = [p = Probe{}] { return p.size(); }; co_return co_await forwarding(std::move(f)); }  // fails in forwarding

// The unmarked cases start here: string and class temporaries passed straight as arguments, which
// the marks set apart from the braced aggregates and captured lambdas above.
awaitable<size_t> string_argument() { co_return co_await by_string(std::string(40, 's')); }
awaitable<size_t> string_from_a_literal() { co_return co_await by_string("a text long enough for the heap........"); }
awaitable<size_t> class_argument() { co_return co_await by_probe(Probe{}); }
awaitable<size_t> lvalue_argument() { Probe p; co_return co_await by_probe(p); }
// Differs from lambda_capture_init only in naming the lambda before the await and moving it in.
awaitable<size_t> named_lambda_moved() { auto f = [p = Probe{}] { return p.size(); }; co_return co_await by_fn(std::move(f)); }
awaitable<size_t> lambda_without_captures() { co_return co_await by_fn([] { return size_t(3); }); }
awaitable<size_t> lambda_capturing_by_reference() { Probe p; co_return co_await by_fn([&p] { return p.size(); }); }
// The coroutine is created in its own statement and awaited afterwards, so the lambda is not built
// in the awaiting expression.
awaitable<size_t> awaitable_named_first() { auto t = by_fn([p = Probe{}] { return p.size(); }); co_return co_await std::move(t); }
awaitable<size_t> co_spawn_of_a_named_lambda() { auto f = [p = Probe{}]() -> awaitable<size_t> { co_return p.size(); }; co_return co_await asio::co_spawn(co_await asio::this_coro::executor, std::move(f), use_awaitable); }
awaitable<size_t> duration_argument() { co_return co_await by_duration(1ms); }
awaitable<size_t> address_argument() { co_return co_await by_address(asio::ip::address_v4::loopback()); }
awaitable<size_t> int_argument() { co_return co_await by_int(42); }
awaitable<size_t> no_arguments() { co_return co_await no_args(); }
awaitable<size_t> timer_wait() { asio::steady_timer t(co_await asio::this_coro::executor, 1ms); co_await t.async_wait(use_awaitable); co_return 0; }
// Braced like aggregate_braced, but Plain has no destructor.
awaitable<size_t> aggregate_without_destructor() { co_return co_await by_plain(Plain{1, 2}); }
// Agg comes from a call rather than from braces here, and in the next case from
// value-initialisation with parentheses.
awaitable<size_t> aggregate_from_a_call() { co_return co_await by_agg(agg()); }
awaitable<size_t> aggregate_value_initialised() { co_return co_await by_agg(Agg()); }
// The braced Agg stands in a statement of its own, and this coroutine has no co_await at all.
awaitable<size_t> aggregate_without_an_await() { const size_t n = size_of(Agg{}); co_return n; }
// The braced Agg is in the if's init-statement, apart from the condition that awaits.
awaitable<size_t> aggregate_in_an_init_statement() { if (int n = int(size_of(Agg{})); co_await by_int(n)) co_return 1; co_return 0; }
awaitable<size_t> aggregate_awaited() { Agg a = co_await makes_agg(); co_return a.p.size(); }
awaitable<size_t> pair_braced() { co_return co_await by_pair({std::string(40, 's'), 1}); }
// The object is a non-aggregate built by its constructor, the counterpart of
// aggregate_object_of_a_call.
awaitable<size_t> object_of_a_call_with_constructor() { co_return co_await Built{}.method(); }
// forwarding instantiated with a lambda that captures nothing, so its F has no destructor.
awaitable<size_t> lambda_in_a_template_without_destructor() { co_return co_await forwarding([] { return size_t(2); }); }
// The spawned coroutine is detached and never awaited, so its Probe belongs to that coroutine
// alone.
awaitable<size_t> spawned_lambda_that_awaits() { auto ex = co_await asio::this_coro::executor; asio::co_spawn(ex, [p = Probe{}]() -> awaitable<void> { co_await no_args(); }, asio::detached); co_return 0; }
// The capturing lambda is built inside another lambda's body, not in the awaiting expression.
awaitable<size_t> lambda_inside_a_lambda_body() { co_return co_await by_fn([] { auto g = [p = Probe{}] { return p.size(); }; return g(); }); }

}  // namespace orvalis::await_cases

// Runs the case named in argv[1]; fails on a sanitizer report, a second destruction or a count
// that does not balance.
int main(int argc, char** argv) {
    using namespace orvalis::await_cases;
// Pairs the function's own name, as text, with the function, so the listed names and argv match
// the case names.
#define CASE(name) {#name, name}
    // Every case has the same type, a function with no parameters returning awaitable<size_t>, so
    // one table holds them all.
    const std::pair<const char*, awaitable<size_t> (*)()> cases[] = {
        CASE(lambda_capture_init), CASE(lambda_copy_capture), CASE(lambda_capture_string),
        CASE(lambda_to_a_function), CASE(lambda_to_co_spawn), CASE(lambda_beside_the_await),
        CASE(lambda_called_in_the_operand), CASE(lambda_declared_with_an_await), CASE(aggregate_braced),
        CASE(aggregate_braced_argument), CASE(aggregate_parenthesised), CASE(aggregate_to_a_reference),
        CASE(aggregate_of_a_string), CASE(aggregate_beside_the_await), CASE(aggregate_declared_with_an_await),
        CASE(aggregate_of_a_library), CASE(aggregate_default_argument), CASE(aggregate_object_of_a_call),
        CASE(string_argument), CASE(string_from_a_literal), CASE(class_argument), CASE(lvalue_argument),
        CASE(named_lambda_moved), CASE(lambda_without_captures), CASE(lambda_capturing_by_reference),
        CASE(awaitable_named_first), CASE(co_spawn_of_a_named_lambda), CASE(duration_argument),
        CASE(address_argument), CASE(int_argument), CASE(no_arguments), CASE(timer_wait),
        CASE(aggregate_without_destructor), CASE(aggregate_from_a_call), CASE(aggregate_value_initialised),
        CASE(aggregate_without_an_await), CASE(aggregate_in_an_init_statement), CASE(aggregate_awaited),
        CASE(lambda_in_a_template), CASE(pair_braced), CASE(object_of_a_call_with_constructor),
        CASE(lambda_in_a_template_without_destructor), CASE(spawned_lambda_that_awaits),
        CASE(lambda_inside_a_lambda_body),
    };
#undef CASE
    for (const auto& [name, run] : cases) {
        // Without an argument the loop prints every case name, one per line, and the program then
        // ends with 0.
        if (argc < 2) {
            std::printf("%s\n", name);
            continue;
        }
        if (std::strcmp(argv[1], name) != 0) continue;
        // A fresh io_context serves the one case run; hop's post resumes only while it runs.
        asio::io_context io;
        bool finished = false;
        // finished is set only when the coroutine ends without an exception; the value it returns
        // is ignored.
        asio::co_spawn(io, run(), [&](std::exception_ptr e, size_t) { finished = !e; });
        io.run();
        // For example a case that destroys one Probe twice ends with twice = 1 and destroyed one
        // above made, so it exits 1, if the sanitizer has not stopped it first.
        return finished && twice == 0 && made == destroyed ? 0 : 1;
    }
    // A name that is given but matches no case gives 2, kept apart from the 1 of a failing case.
    return argc < 2 ? 0 : 2;
}
