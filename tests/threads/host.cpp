// A multi-threaded host on the engine's embed SAPI: N threads, each serving
// many requests with its own per-thread module state, the way a threaded web
// server runs the module. Each scenario prints one line per check and ends
// with "ok" or exits non-zero.
//
//   zq-threads-host MODULE.so SCENARIO [options as NAME=VALUE]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

extern "C" {
#include "php.h"
#include "php_main.h"
#include "SAPI.h"
#include "sapi/embed/php_embed.h"
#include "ext/standard/dl.h"
#include "main/php_streams.h"
#include "zend_exceptions.h"
}

#include "embed_eval.h"

#ifdef __SANITIZE_THREAD__
// The engine opens extensions with RTLD_DEEPBIND, which the sanitizer
// runtime refuses (a deep-bound library would call libc past its
// interceptors). The host's own dlopen comes first in the engine's lookup
// and passes the call on without that flag.
extern "C" void *dlopen(const char *file, int mode) {
    using dlopen_fn = void *(*)(const char *, int);
    static const auto next = reinterpret_cast<dlopen_fn>(dlsym(RTLD_NEXT, "dlopen"));
    return next(file, mode & ~RTLD_DEEPBIND);
}
#endif

namespace {

std::string g_module, g_workdir;
std::map<std::string, std::string> g_opts;
std::atomic<int> g_failures{0};
bool g_opcache = false;
std::mutex g_print;

std::string opt(const std::string &k, const std::string &dflt) {
    auto it = g_opts.find(k);
    return it == g_opts.end() ? dflt : it->second;
}

void check(bool ok, const std::string &what) {
    if (!ok) ++g_failures;
    std::lock_guard<std::mutex> l(g_print);
    if (!ok || opt("verbose", "0") == "1") printf("%s: %s\n", ok ? "pass" : "FAIL", what.c_str());
}

std::string eval(const std::string &expr) { return zq_embed_eval(expr, "host"); }

// One request on the calling thread.
std::string request(const std::string &expr) {
    if (php_request_startup() == FAILURE) return "<startup failed>";
    SG(headers_sent) = 1;
    SG(request_info).no_headers = 1;
    std::string r = eval(expr);
    php_request_shutdown(nullptr);
    return r;
}

// `meanwhile` runs on the calling thread while the others do.
void run_threads(int n, const std::function<void(int)> &body, const std::function<void()> &meanwhile = {}) {
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
        ts.emplace_back([i, &body] {
            (void)ts_resource(0);
            body(i);
            ts_free_thread();
        });
    }
    if (meanwhile) meanwhile();
    for (auto &t : ts) t.join();
}

std::string q(const std::string &s) {  // a PHP single-quoted literal
    std::string r = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\') r += '\\';
        r += c;
    }
    return r + "'";
}

// What an include printed, or "error: " and the message of the Error it threw
// (a file that cannot be decrypted, a parse error).
std::string include_expr(const std::string &file) {
    return "(function(){ ob_start(); try { include " + q(file) +
           "; } catch (\\Error $e) { ob_end_clean(); return 'error: ' . $e->getMessage(); } return ob_get_clean(); })()";
}

bool refused(const std::string &out) { return out.rfind("error: zqvault: cannot decrypt \"", 0) == 0; }

// Two threads with different runtime passwords load their own AES files at
// once, over many requests; the password set in a thread's first request is
// in force in its later requests and never on the other thread.
void scenario_passwords() {
    const int threads = std::stoi(opt("threads", "4"));
    const int requests = std::stoi(opt("requests", "50"));
    // Files are made in the main thread's request.
    std::string setup = "(function(){ $d=" + q(g_workdir) + "; $ok=true; for ($i=0;$i<" + std::to_string(threads) +
                        ";$i++) { file_put_contents(\"$d/src\", \"<?php echo 'thread $i';\"); "
                        "$ok = $ok && zqvault_encrypt_file(\"$d/src\", \"$d/t$i.php\", \"pw-$i\", true); } "
                        "return $ok ? 'made' : 'failed'; })()";
    check(eval(setup) == "made", "fixtures made");
    run_threads(threads, [&](int i) {
        const std::string mine = g_workdir + "/t" + std::to_string(i) + ".php";
        const std::string other = g_workdir + "/t" + std::to_string((i + 1) % threads) + ".php";
        // A refused file leaves nothing in opcache: the thread's first request
        // after its password is set decrypts it. opcache shares what a thread
        // decrypted with every thread, so only without it may a thread never
        // get another thread's file.
        check(refused(request(include_expr(mine))), "no password yet: refused");
        check(request("zqvault_set_password('pw-" + std::to_string(i) + "')") == "1", "password set");
        int good = 0, isolated = 0;
        for (int r = 0; r < requests; ++r) {
            good += request(include_expr(mine)) == "thread " + std::to_string(i);
            if (!g_opcache) isolated += refused(request(include_expr(other)));
        }
        check(good == requests, "thread " + std::to_string(i) + " decrypts its file in every later request");
        if (g_opcache)
            check(request("opcache_is_script_cached(" + q(mine) + ") ? 'cached' : 'not'") == "cached",
                  "thread " + std::to_string(i) + "'s file is served from opcache");
        else
            check(isolated == requests, "thread " + std::to_string(i) + " never has another thread's password");
    });
}

// A request as Apache's module serves a virtual host: its php_admin_value
// lines (name, value) are applied at the system level when the request
// starts, and the php.ini values come back when it ends.
using ini_values = std::vector<std::pair<std::string, std::string>>;
std::string host_request(const ini_values &values, const std::string &expr) {
    if (php_request_startup() == FAILURE) return "<startup failed>";
    SG(headers_sent) = 1;
    SG(request_info).no_headers = 1;
    bool applied = true;
    for (const auto &[name, value] : values)
        applied = applied && zend_alter_ini_entry_chars(zend_string_init_interned(name.data(), name.size(), 1),
                                                        value.data(), value.size(), PHP_INI_SYSTEM,
                                                        PHP_INI_STAGE_ACTIVATE) == SUCCESS;
    std::string r = applied ? eval(expr) : "<value not applied>";
    php_request_shutdown(nullptr);
    return r;
}

// A virtual host with `php_admin_value zqvault.password_file PATH`; an
// empty path serves the request with the php.ini value.
std::string vhost_request(const std::string &path, const std::string &expr, bool hide_warnings = false) {
    ini_values values;
    if (hide_warnings) values.emplace_back("display_errors", "0");
    if (!path.empty()) values.emplace_back("zqvault.password_file", path);
    return host_request(values, expr);
}

void write_file(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "w");
    fputs(bytes.c_str(), f);
    fclose(f);
    chmod(path.c_str(), 0600);
}

// zqvault.password_file on many threads: the php.ini file was read at start-up
// and serves threads made later; a virtual host's file is read by a thread
// the first time that host's value takes effect on it and never again, so
// moving the files away changes nothing for threads that have served the
// hosts. A thread that first serves a host after that cannot read its file:
// each thread reads for itself (no locks, no file shared between threads).
void scenario_password_files() {
    const int threads = std::stoi(opt("threads", "4"));
    const int requests = std::stoi(opt("requests", "50"));
    const std::string d = g_workdir;
    write_file(d + "/vhost-a.pw", "va-pw\n");
    write_file(d + "/vhost-b.pw", "vb-new-pw\r\nvb-old-pw\n");
    std::string setup = "(function(){ $d=" + q(d) + "; $ok=true; foreach (['ini' => 'ini-pw', 'va' => 'va-pw', "
                        "'vb' => 'vb-old-pw'] as $n => $pw) { file_put_contents(\"$d/src\", \"<?php echo '$n';\"); "
                        "$ok = $ok && zqvault_encrypt_file(\"$d/src\", \"$d/$n.php\", $pw, true); } "
                        "return $ok ? 'made' : 'failed'; })()";
    check(eval(setup) == "made", "fixtures made");
    const std::string ini = d + "/ini.php", va = d + "/va.php", vb = d + "/vb.php";
    const std::string host_a = d + "/vhost-a.pw", host_b = d + "/vhost-b.pw";
    std::atomic<int> warmed{0};
    std::atomic<bool> moved{false};
    run_threads(threads, [&](int i) {
        const std::string who = "thread " + std::to_string(i);
        auto round = [&](const char *when) {
            check(vhost_request("", include_expr(ini)) == "ini", who + ", " + when + ": php.ini's file serves a plain request");
            check(vhost_request(host_a, include_expr(va)) == "va", who + ", " + when + ": host A's file");
            check(vhost_request(host_b, include_expr(vb)) == "vb", who + ", " + when + ": host B's second line");
            if (!g_opcache) {
                check(refused(vhost_request(host_a, include_expr(ini))), who + ", " + when + ": host A has only its own file");
                check(refused(vhost_request("", include_expr(va))), who + ", " + when + ": the value is restored after a host's request");
            }
        };
        round("first requests");
        ++warmed;
        while (!moved) std::this_thread::yield();
        for (int r = 0; r < requests; ++r) round("after the files moved");
    }, [&] {
        while (warmed != threads) std::this_thread::yield();
        check(rename(host_a.c_str(), (host_a + ".moved").c_str()) == 0 && rename(host_b.c_str(), (host_b + ".moved").c_str()) == 0 &&
                  rename((d + "/ini.pw").c_str(), (d + "/ini.pw.moved").c_str()) == 0,
              "password files moved away");
        moved = true;
    });
    run_threads(1, [&](int) {
        check(vhost_request("", include_expr(ini)) == "ini", "a new thread: php.ini's file, read at start-up");
        const std::string warning = vhost_request(host_a, "error_get_last()['message'] ?? 'no warning'", true);
        // The engine puts the stage in front: "PHP Request Startup: ".
        check(warning.find("zqvault.password_file: cannot use \"" + host_a + "\": cannot open: No such file or directory") !=
                  std::string::npos,
              "a new thread cannot read host A's moved file: warned (" + warning + ")");
        const std::string again = vhost_request(host_a, "(error_get_last() ? 'warned again: ' : '') . " + include_expr(va), true);
        check(again.rfind("warned again", 0) != 0, "the refusal is kept: no second read, no second warning");
        if (!g_opcache) check(refused(again), "and the host's files are refused on that thread");
    });
}

// A request of a virtual host whose zqvault.require_encrypted is `list`
// ("" for none), applied as Apache's module applies php_admin_value.
std::string rule_request(const std::string &list, const std::string &expr, bool no_password = false) {
    ini_values values;
    if (no_password) values.emplace_back("zqvault.password", "");
    if (!list.empty()) values.emplace_back("zqvault.require_encrypted", list);
    return host_request(values, expr);
}

// One opcache, two virtual hosts: one without the rule, one with it over
// the same tree and the same server password. What the host without the
// rule put in opcache never runs for the host with it: a plain file it
// compiled is refused, and so is a plain file it compiled that was then
// replaced by an AES-mode file of the site with the old modification time
// (opcache sees the same file; the cached script is not that file's), which
// runs as the AES file it now is, with nothing the cached script declared
// left behind.
void scenario_require_opcache() {
    const std::string d = g_workdir, app = d + "/app";
    mkdir(app.c_str(), 0755);
    const std::string make = "(function(){ $d=" + q(d) + "; "
        "file_put_contents(\"$d/src\", \"<?php echo 'site page ran';\"); "
        "$ok = zqvault_encrypt_file(\"$d/src\", \"$d/app/page.php\", 'site-pw', true); "
        "file_put_contents(\"$d/app/planted.php\", \"<?php echo 'PLANTED RAN';\"); "
        "foreach (['swapped', 'declares', 'emptied'] as $n) { file_put_contents(\"$d/app/$n.php\", \"<?php "
        "class Planted_$n { } function planted_$n() { } echo 'PLANTED RAN';\"); touch(\"$d/app/$n.php\", time() - 100); } "
        "return $ok ? 'made' : 'failed'; })()";
    check(eval(make) == "made", "fixtures made");
    const std::string planted = app + "/planted.php", page = app + "/page.php";
    const std::string swapped = app + "/swapped.php", declares = app + "/declares.php", emptied = app + "/emptied.php";
    const std::string declared = "(class_exists('Planted_declares', false) || function_exists('planted_declares') ? ' declared' : '')";
    const std::string cached = "(opcache_is_script_cached(" + q(planted) + ") ? 'cached' : 'not')";
    run_threads(std::stoi(opt("threads", "4")), [&](int i) {
        const std::string who = "thread " + std::to_string(i) + ": ";
        // The host without the rule fills opcache.
        check(rule_request("", include_expr(planted)) == "PLANTED RAN", who + "the host without the rule runs the plain file");
        check(rule_request("", include_expr(page)) == "site page ran", who + "and the site's page");
        check(rule_request("", include_expr(swapped) + " . " + include_expr(declares) + " . " + include_expr(emptied)) ==
                  "PLANTED RANPLANTED RANPLANTED RAN",
              who + "and three more plain files");
        check(rule_request("", cached) == "cached", who + "the plain file is in opcache");
        const std::string r = rule_request(app, include_expr(planted));
        check(r == "error: zqvault: refused \"" + planted + "\": not encrypted", who + "the host with the rule refuses it (" + r + ")");
        check(rule_request(app, include_expr(page)) == "site page ran", who + "and runs the site's page, which the other host cached");
        // opcache answers the open of an *_once include it finds in its cache
        // before the compile hook is asked; the file sent past the cache is
        // opened anew, and judged.
        const std::string once = rule_request(app, "(function(){ ob_start(); try { require_once " + q(planted) +
                                                   "; } catch (\\Error $e) { ob_end_clean(); return 'error: ' . $e->getMessage(); } "
                                                   "return ob_get_clean(); })()");
        check(once == "error: zqvault: refused \"" + planted + "\": not encrypted", who + "also with require_once (" + once + ")");
    });
    // The plain files replaced by the site's page, modification time kept.
    check(eval("(function(){ foreach ([" + q(swapped) + ", " + q(declares) + "] as $f) { $t = filemtime($f); "
               "copy(" + q(page) + ", \"$f.new\"); touch(\"$f.new\", $t); rename(\"$f.new\", $f); } "
               "$t = filemtime(" + q(emptied) + "); file_put_contents(" + q(emptied) + ", ''); touch(" + q(emptied) + ", $t); "
               "return 'ok'; })()") == "ok",
          "plain files replaced by an AES file and by an empty file with their old time");
    run_threads(std::stoi(opt("threads", "4")), [&](int i) {
        const std::string who = "thread " + std::to_string(i) + ": ";
        const std::string r = rule_request(app, include_expr(swapped));
        check(r == "site page ran", who + "the host with the rule runs the file on disk, not the cached plain script (" + r + ")");
        const std::string r2 = rule_request(app, include_expr(declares) + " . " + declared);
        check(r2 == "site page ran", who + "and nothing the cached script declares is left (" + r2 + ")");
        check(rule_request("", include_expr(swapped)) == "PLANTED RAN", who + "the host without the rule still runs the cached script");
        // No server password: no script carries a mark, and none may pass for one.
        const std::string r3 = rule_request(app, include_expr(emptied), true);
        check(r3.empty(), who + "a host with the rule and no password runs the emptied file as the nothing it is (" + r3 + ")");
    });
}

// The build's list of plain files on a threaded server: a vouched file runs
// (and with opcache is cached); a list replaced by one under another
// password between two requests of the same threads counts from their next
// request on, although each thread remembers its verdict on the file (it
// looks at the list once per request); the list put back, the file runs
// again.
void scenario_vouched_lists() {
    const std::string d = g_workdir, cli = opt("cli", "");
    check(!cli.empty(), "cli= names the zqvault tool");
    check(eval("(function(){ $d=" + q(d) + "; mkdir(\"$d/src\"); mkdir(\"$d/other\"); "
               "file_put_contents(\"$d/src/page.php\", \"<?php echo 'page ran';\"); "
               "file_put_contents(\"$d/src/defaults.php\", \"<?php echo 'vouched ran';\"); "
               "file_put_contents(\"$d/other/x.php\", \"<?php echo 'x';\"); return 'made'; })()") == "made",
          "sources made");
    auto encrypt = [&](const std::string &src, const std::string &out, const std::string &pw) {
        const std::string cmd = "ZQVAULT_PASSWORD=" + pw + " '" + cli + "' encrypt '" + d + "/" + src + "' -o '" + d + "/" +
                                out + "' --quiet --aes --exclude defaults.php --exclude x.php </dev/null";
        return system(cmd.c_str()) == 0;
    };
    check(encrypt("src", "app", "site-pw"), "the tree encrypted with its list");
    check(encrypt("other", "foreign", "other-pw"), "another tree under another password");
    const std::string app = d + "/app", plain = app + "/defaults.php", list = app + "/.zqvault-plain";
    const std::string kept = d + "/kept-list", foreign = d + "/foreign/.zqvault-plain";
    const std::string not_open =
        "error: zqvault: refused \"" + plain + "\": not encrypted, and the list of plain files does not open";
    const int threads = std::stoi(opt("threads", "4"));
    std::atomic<int> phase_done[2] = {{0}, {0}};
    std::atomic<int> phase{0};
    auto wait_for = [&](int p) {
        while (phase.load() < p) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const std::string cached =
        "(function_exists('opcache_is_script_cached') && opcache_is_script_cached(" + q(plain) + ") ? ' cached' : ' not cached')";
    run_threads(threads, [&](int i) {
        const std::string who = "thread " + std::to_string(i) + ": ";
        const std::string want_cached = g_opcache ? " cached" : " not cached";
        for (int r = 0; r < 2; r++) {
            const std::string got = rule_request(app, include_expr(plain) + " . " + cached);
            check(got == "vouched ran" + want_cached, who + "the vouched file runs (" + got + ")");
        }
        phase_done[0]++;
        wait_for(1);
        for (int r = 0; r < 2; r++) {
            const std::string got = rule_request(app, include_expr(plain));
            check(got == not_open, who + "under the planted list it is refused at the next request (" + got + ")");
        }
        check(rule_request(app, include_expr(app + "/page.php")) == "page ran", who + "and the encrypted page runs");
        phase_done[1]++;
        wait_for(2);
        const std::string got = rule_request(app, include_expr(plain));
        check(got == "vouched ran", who + "the list put back, it runs again (" + got + ")");
    }, [&] {
        while (phase_done[0].load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        check(system(("cp '" + list + "' '" + kept + "' && cp '" + foreign + "' '" + list + "'").c_str()) == 0,
              "a list under another password put in the tree's");
        phase = 1;
        while (phase_done[1].load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        check(system(("cp '" + kept + "' '" + list + "'").c_str()) == 0, "the tree's list put back");
        phase = 2;
    });
}

// The loader reads ZQVAULT_PASSWORD while another thread's requests putenv()
// it: each such string is the engine's, freed when that request ends (the
// variable goes back to its previous value). Every include must decrypt, and
// under a memory checker no read may touch a freed environment string.
void scenario_environment() {
    const int threads = std::stoi(opt("threads", "3"));
    const int requests = std::stoi(opt("requests", "100"));
    setenv("ZQVAULT_PASSWORD", "pw-env", 1);
    std::string setup = "(function(){ $d=" + q(g_workdir) + "; file_put_contents(\"$d/src\", \"<?php echo 'env ok';\"); "
                        "return zqvault_encrypt_file(\"$d/src\", \"$d/env.php\", 'pw-env', true) ? 'made' : 'failed'; })()";
    check(eval(setup) == "made", "fixture made");
    const std::string file = g_workdir + "/env.php";
    std::atomic<int> includers_left{threads};
    int putenvs = 0;
    run_threads(threads + 1, [&](int i) {
        if (i == threads) {
            // Several putenv() strings per request, all freed at its end.
            while (includers_left > 0) {
                request("putenv('ZQVAULT_PASSWORD=pw-env') && putenv('ZQVAULT_PASSWORD=pw-env') && "
                        "getenv('ZQVAULT_PASSWORD')");
                ++putenvs;
            }
            return;
        }
        int good = 0;
        for (int r = 0; r < requests; ++r) good += request(include_expr(file)) == "env ok";
        --includers_left;
        check(good == requests, "thread " + std::to_string(i) + " decrypts with the environment's password in " +
                                    std::to_string(good) + " of " + std::to_string(requests) + " requests");
    });
    check(putenvs > 0, "putenv() ran alongside (" + std::to_string(putenvs) + " requests)");
}

std::string rot13(std::string s) {
    for (char &c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
    }
    return s;
}

// Whether the rot13-decoded text, from byte `from` on, is anywhere in the
// main thread's malloc heap, where the module keeps its runtime password.
// The engine's request memory lives in chunks of its own, and the decoded
// needle is kept on the stack, so neither is found.
bool in_malloc_heap(const std::string &encoded, size_t from) {
    char needle[128];
    const std::string plain = rot13(encoded.substr(from));  // zeroed before the search
    const size_t n = std::min(plain.size(), sizeof needle);
    memcpy(needle, plain.data(), n);
    volatile char *wipe = const_cast<char *>(plain.data());
    for (size_t i = 0; i < plain.size(); ++i) wipe[i] = 0;
    FILE *maps = fopen("/proc/self/maps", "r");
    if (!maps) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, maps)) {
        unsigned long lo, hi;
        if (!strstr(line, "[heap]") || sscanf(line, "%lx-%lx", &lo, &hi) != 2) continue;
        found = memmem(reinterpret_cast<void *>(lo), hi - lo, needle, n) != nullptr;
    }
    fclose(maps);
    return found;
}

// A runtime password with a zero byte inside is wiped over its whole length
// when it is replaced: what follows the zero byte is not left in freed
// memory. Only the rot13 form of the password is in the script's source and
// in this host, so the module's copy is the only plain one in the heap.
void scenario_runtime_wipe() {
    const std::string encoded = rot13("tail-of-the-runtime-password-after-its-zero-byte-6c1f");
    check(eval("zqvault_set_password(\"pw\\0\" . str_rot13('" + encoded + "'))") == "1", "password set");
    check(in_malloc_heap(encoded, 0), "the stored password is found in the heap while it is in force");
    check(eval("zqvault_set_password('other')") == "1", "password replaced");
    // free() reuses the first 16 bytes of a block; the rest stays as it was.
    check(!in_malloc_heap(encoded, 16), "no byte of the old password is left in freed memory");
}

std::string info_row(const std::string &row) {
    return "(function(){ ob_start(); phpinfo(INFO_MODULES); $s = ob_get_clean(); "
           "return preg_match('/^" + row + " => (.*)$/m', $s, $m) ? $m[1] : 'missing'; })()";
}

// Each thread mounts an archive of its own or one it shares with another
// thread, then reads and writes it over many requests. The mount lives from
// request to request on its thread only, and concurrent writers to one
// archive lose nothing.
void scenario_archives() {
    const int threads = std::stoi(opt("threads", "6"));
    const int archives = std::stoi(opt("archives", "3"));
    const int requests = std::stoi(opt("requests", "30"));
    const std::string cli = opt("cli", "");
    check(!cli.empty(), "cli= names the zqvault tool");
    for (int a = 0; a < archives; ++a) {
        const std::string cmd = "ZQVAULT_PASSWORD=pw-" + std::to_string(a) + " '" + cli + "' archive create --quiet '" +
                                g_workdir + "/a" + std::to_string(a) + ".zqa'";
        check(system(cmd.c_str()) == 0, "archive " + std::to_string(a) + " created");
    }
    std::atomic<int> mounted_threads{0};
    run_threads(threads + 1, [&](int i) {
        if (i == threads) {  // never mounts: must never see another thread's mount
            int no = 0;
            for (int r = 0; r < requests; ++r) {
                no += request(info_row("zqarc archive mounted")) == "no";
                no += request("count(zqarc_list()) === 0 && zqarc_unmount() === false") == "1";
                std::this_thread::yield();
            }
            check(no == 2 * requests, "a thread that never mounted sees no archive");
            return;
        }
        const int a = i % archives;
        const std::string path = g_workdir + "/a" + std::to_string(a) + ".zqa";
        check(request("zqarc_mount(" + q(path) + ", 'pw-" + std::to_string(a) + "')") == "1", "mounted");
        ++mounted_threads;
        int ok = 0;
        for (int r = 0; r < requests; ++r) {
            const std::string name = "t" + std::to_string(i) + "/r" + std::to_string(r);
            const std::string data = "data of " + name;
            ok += request(info_row("zqarc archive mounted")) == "yes";
            ok += request("zqarc_put(" + q(name) + ", " + q(data) + ")") == "1";
            ok += request("file_get_contents('zqarc://" + name + "')") == data;
        }
        check(ok == 3 * requests, "thread " + std::to_string(i) + ": mount kept, writes read back");
        check(request("zqarc_unmount()") == "1", "unmounted");
    });
    // Every committed entry of every thread is in its archive.
    for (int a = 0; a < archives; ++a) {
        const std::string path = g_workdir + "/a" + std::to_string(a) + ".zqa";
        std::string expr = "(function(){ if (!zqarc_mount(" + q(path) + ", 'pw-" + std::to_string(a) +
                           "')) return 'mount failed'; $bad = 0; for ($i = " + std::to_string(a) + "; $i < " +
                           std::to_string(threads) + "; $i += " + std::to_string(archives) + ") for ($r = 0; $r < " +
                           std::to_string(requests) + "; $r++) { $n = \"t$i/r$r\"; "
                           "if (zqarc_get($n) !== \"data of $n\") $bad++; } zqarc_unmount(); return \"missing $bad\"; })()";
        // The main thread is inside the request that php_embed_init began.
        check(eval(expr) == "missing 0", "archive " + std::to_string(a) + " holds every thread's entries");
    }
}

// Random and mutated encrypted files through include, for a bounded time:
// each run must end in the plaintext, the module's refusal (a file with a
// magic), the stored bytes (a file without one) or an error of the engine,
// never a crash. Seeded, so a failure can be replayed.
void scenario_loader_fuzz() {
    const int seconds = std::stoi(opt("seconds", "10"));
    const unsigned seed = static_cast<unsigned>(std::stoul(opt("seed", "1")));
    std::string setup = "(function(){ $d=" + q(g_workdir) + "; file_put_contents(\"$d/src\", '<?php echo \"seed\";'); "
                        "return (zqvault_encrypt_file(\"$d/src\", \"$d/s.php\") && "
                        "zqvault_encrypt_file(\"$d/src\", \"$d/a.php\", 'pw', true)) ? 'made' : 'failed'; })()";
    check(eval(setup) == "made", "seed files made");
    auto slurp = [](const std::string &p) {
        std::string b;
        if (FILE *f = fopen(p.c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.append(buf, n);
            fclose(f);
        }
        return b;
    };
    const std::vector<std::string> seeds = {slurp(g_workdir + "/s.php"), slurp(g_workdir + "/a.php"),
                                            std::string("ZQ_ENC_V2"), std::string("ZQ_ENC_V3\x03\x00\0\0\0\0\0\0")};
    long runs = 0, bad = 0;
    // Requests run on a thread of their own: the main thread is inside the
    // request that php_embed_init began.
    run_threads(1, [&](int) {
        std::mt19937 rng(seed);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        const std::string f = g_workdir + "/fuzz.php";
        request("zqvault_set_password('pw')");
        while (std::chrono::steady_clock::now() < until) {
            std::string b = seeds[rng() % seeds.size()];
            const int edits = 1 + rng() % 8;
            for (int e = 0; e < edits; ++e) {
                const unsigned what = rng() % 4;
                if (what == 0 && !b.empty()) b[rng() % b.size()] ^= static_cast<char>(1u << (rng() % 8));
                else if (what == 1 && b.size() > 9) b.resize(9 + rng() % (b.size() - 9));
                else if (what == 2) for (int i = 0, n = rng() % 64; i < n; ++i) b.push_back(static_cast<char>(rng()));
                else if (!b.empty()) b[rng() % b.size()] = static_cast<char>(rng());
            }
            FILE *fp = fopen(f.c_str(), "wb");
            fwrite(b.data(), 1, b.size(), fp);
            fclose(fp);
            const std::string out = request(include_expr(f));
            ++runs;
            // Stored bytes with a "<?" in them run as the PHP they then are,
            // as they would without the module: only their output differs.
            const bool runs_as_php = b.find("<?") != std::string::npos;
            const bool magic = b.size() >= 9 && (b.compare(0, 9, "ZQ_ENC_V2") == 0 || b.compare(0, 9, "ZQ_ENC_V3") == 0);
            const bool fine = out == "seed" || (magic ? refused(out) : out == b || runs_as_php) ||
                              out == "<error>" || out == "<exception>";
            if (!fine) {
                ++bad;
                const std::string dump = opt("dump", "");
                if (!dump.empty()) {
                    const std::string p = dump + "/case-" + std::to_string(seed) + "-" + std::to_string(runs);
                    if (FILE *d = fopen(p.c_str(), "wb")) {
                        fwrite(b.data(), 1, b.size(), d);
                        fclose(d);
                    }
                    if (FILE *d = fopen((p + ".out").c_str(), "wb")) {
                        fwrite(out.data(), 1, out.size(), d);
                        fclose(d);
                    }
                }
            }
        }
    });
    check(bad == 0, "every mutated file ran as its plaintext, was refused, ran as stored without a magic, or failed (" +
                        std::to_string(runs) + " files, " + std::to_string(bad) + " otherwise)");
    printf("loader-fuzz: %ld files in %d s, seed %u\n", runs, seconds, seed);
}

// Another module owns "zqarc": start-up fails, and nothing of the unloaded
// module stays reachable (includes still compile).
php_stream *dummy_open(php_stream_wrapper *, const char *, const char *, int, zend_string **,
                       php_stream_context *STREAMS_DC) {
    return nullptr;
}
const php_stream_wrapper_ops dummy_ops = {dummy_open, nullptr, nullptr, nullptr, nullptr, "dummy",
                                          nullptr,    nullptr, nullptr, nullptr, nullptr};
const php_stream_wrapper dummy_wrapper = {&dummy_ops, nullptr, 0};

void scenario_startup_conflict() {
    check(php_register_url_stream_wrapper("zqarc", &dummy_wrapper) == SUCCESS, "zqarc registered first");
    auto *before = zend_compile_file;
    // The engine reports a failed start-up as a fatal core error.
    bool failed = false;
    zend_try {
        failed = php_load_extension(g_module.c_str(), MODULE_PERSISTENT, 1) == FAILURE;
    } zend_catch {
        failed = true;
    } zend_end_try();
    check(failed, "module start-up fails");
    // Registered, so the library was found and loaded: start-up itself failed.
    check(zend_hash_str_find_ptr(&module_registry, "zqvault", 7) != nullptr, "the failure was in start-up");
    check(zend_compile_file == before, "compile hook not left behind");
    const std::string f = g_workdir + "/plain.php";
    FILE *fp = fopen(f.c_str(), "w");
    fputs("<?php echo 'plain ok';", fp);
    fclose(fp);
    check(eval(include_expr(f)) == "plain ok", "includes still compile");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s MODULE.so SCENARIO [NAME=VALUE]...\n", argv[0]);
        return 2;
    }
    g_module = argv[1];
    const std::string scenario = argv[2];
    for (int i = 3; i < argc; ++i) {
        const char *eq = strchr(argv[i], '=');
        if (eq) g_opts[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
    char tmpl[] = "/tmp/zq-threads-XXXXXX";
    g_workdir = mkdtemp(tmpl);

    // The engine reads its configuration from a file of ours only.
    const std::string ini = g_workdir + "/php.ini";
    {
        FILE *f = fopen(ini.c_str(), "w");
        if (scenario != "startup-conflict") fprintf(f, "extension=%s\n", g_module.c_str());
        if (!opt("opcache", "").empty())
            fprintf(f, "zend_extension=%s\nopcache.enable_cli=1\nopcache.file_update_protection=0\n",
                    opt("opcache", "").c_str());
        if (!opt("ini_password", "").empty()) fprintf(f, "zqvault.password=%s\n", opt("ini_password", "").c_str());
        if (scenario == "require-opcache" || scenario == "vouched-lists")
            fprintf(f, "zqvault.password=site-pw\nopcache.revalidate_freq=0\n");
        if (scenario == "passwords" || scenario == "password-files") {
            write_file(g_workdir + "/ini.pw", "ini-pw\n");
            fprintf(f, "zqvault.password_file=%s/ini.pw\n", g_workdir.c_str());
        }
        fclose(f);
    }
    php_embed_module.php_ini_path_override = const_cast<char *>(ini.c_str());
    php_embed_module.phpinfo_as_text = 1;
    // opcache starts only under the names of SAPIs it knows; this host runs
    // requests on many threads like the threaded one of those.
    g_opcache = !opt("opcache", "").empty();
    if (g_opcache) php_embed_module.name = const_cast<char *>("frankenphp");
    char *args[] = {argv[0], nullptr};
    if (php_embed_init(1, args) == FAILURE) {
        fprintf(stderr, "engine start-up failed\n");
        return 1;
    }
    if (scenario != "startup-conflict" && !zend_hash_str_exists(&module_registry, "zqvault", 7)) {
        fprintf(stderr, "the module did not load\n");
        php_embed_shutdown();
        return 1;
    }
    if (g_opcache) check(eval("(function_exists('opcache_get_status') && opcache_get_status(false)['opcache_enabled'] ?? false) ? 'on' : 'off'") == "on", "opcache is on");
    // The password files run with the runtime passwords' scenario too, so
    // that the check's runs (with opcache and without) take them along.
    if (scenario == "passwords") {
        scenario_passwords();
        scenario_password_files();
    }
    else if (scenario == "startup-conflict") scenario_startup_conflict();
    else if (scenario == "archives") scenario_archives();
    else if (scenario == "environment") scenario_environment();
    else if (scenario == "runtime-wipe") scenario_runtime_wipe();
    else if (scenario == "loader-fuzz") scenario_loader_fuzz();
    else if (scenario == "password-files") scenario_password_files();
    else if (scenario == "require-opcache") scenario_require_opcache();
    else if (scenario == "vouched-lists") scenario_vouched_lists();
    else {
        fprintf(stderr, "unknown scenario '%s'\n", scenario.c_str());
        g_failures = 1;
    }
    php_embed_shutdown();
    std::string rm = "rm -rf '" + g_workdir + "'";
    if (system(rm.c_str()) != 0) {}
    printf("%s %s\n", scenario.c_str(), g_failures ? "FAILED" : "ok");
    return g_failures ? 1 : 0;
}
