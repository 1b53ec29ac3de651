#include "config/x_server_config.h"

#include "config/ini.h"
#include "config/ip_pool.h"
#include "core/log.h"
#include "core/socket_util.h"
#include "proto/socks5_proxy.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longest address text of a NAT file record.
constexpr size_t NAT_FIELD_MAX = 31;
// Longest listen_protocol value looked at.
constexpr size_t LISTEN_PROTOCOL_MAX = 128;
// Longest user information (user:password) of a forward URL.
constexpr size_t FORWARD_USERINFO_MAX = 255;
// Longest port text of a forward URL.
constexpr size_t FORWARD_PORT_TEXT_MAX = 15;

constexpr const char PROXY_AUTH_PREFIX[] = "Proxy-Authorization: Basic ";

void *u32_to_ptr(uint32_t v) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(v));
}

bool save(ngx_str_t *str, const char *text, size_t len) {
    return ngx_str_init(str, text, len);
}
bool save(ngx_str_t *str, const char *text) {
    return save(str, text, strlen(text));
}

bool is_set(const char *value) {
    return value != nullptr && value[0] != '\0';
}
bool path_exists(const char *path) {
    return access(path, F_OK) == 0;
}
bool is_directory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

size_t count_char(const char *s, char c) {
    size_t n = 0;
    for (; *s != '\0'; ++s)
        n += (*s == c);
    return n;
}

// ---- server lists ----

// Number of servers of matching host and port lists (commas + 1), or 0 when the lists do not
// have the same number of commas.
uint32_t server_list_count(const char *hosts, const char *ports) {
    size_t commas = count_char(hosts, ',');
    if (commas != count_char(ports, ',')) return 0;
    return static_cast<uint32_t>(commas + 1);
}

// Cuts both lists at their commas into servers[0 .. num). A last host piece of length zero is
// not stored; a port piece that is no number gives 0.
bool x_server_load_ini_fill_servers(x_config_remote_server_t *servers, uint32_t num,
                                    const char *hosts, const char *ports) {
    const char *h = hosts;
    const char *p = ports;
    for (uint32_t i = 0; i < num; ++i) {
        const char *hend = strchr(h, ',');
        size_t hlen = hend != nullptr ? static_cast<size_t>(hend - h) : strlen(h);
        if ((hend != nullptr || hlen > 0) && !save(&servers[i].server_host, h, hlen)) {
            log_error("config remote auth server save host [%.*s] failed\n", static_cast<int>(hlen),
                      h);
            return false;
        }
        servers[i].server_port = static_cast<uint16_t>(strtol(p, nullptr, 10));
        if (hend != nullptr) h = hend + 1;
        const char *pend = strchr(p, ',');
        if (pend != nullptr) p = pend + 1;
    }
    return true;
}

void free_servers(x_config_remote_server_t **servers, uint32_t *num) {
    if (*servers != nullptr) {
        for (uint32_t i = 0; i < *num; ++i)
            ngx_str_free(&(*servers)[i].server_host);
        free(*servers);
    }
    *servers = nullptr;
    *num = 0;
}

// ---- global settings ----

bool load_threads(x_config_server_t *config, const ini_t *ini) {
    int64_t port_agent_data = ini_opt_int64(ini, "quoxel", "port_agent_data", 0);
    const char *thread_num = ini_get_string(ini, "kni", "thread_num");
    uint32_t count;
    if (strcmp(thread_num, "auto") == 0) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        count = online < 1 ? 1 : static_cast<uint32_t>(online);
    } else {
        count = static_cast<uint32_t>(ini_opt_int64(ini, "kni", "thread_num", 1));
    }
    if (count > X_CONFIG_MAX_THREADS) count = X_CONFIG_MAX_THREADS;
    if (count < 2) {
        log_info("use single thread\n");
    } else {
        log_info("use thread pool (%d)\n", static_cast<int>(count));
    }
    config->thread_num = count;

    int64_t core_start = ini_opt_int64(ini, "kni", "thread_core_start", -1);
    // 0 threads configured still means the main thread runs: the table always has an entry.
    uint32_t entries = x_config_thread_count(config);
    config->threads = static_cast<x_config_thread_t *>(calloc(entries, sizeof(x_config_thread_t)));
    if (config->threads == nullptr) return false;
    for (uint32_t i = 0; i < entries; ++i) {
        x_config_thread_t *t = &config->threads[i];
        t->thread_core = core_start >= 0 ? static_cast<int>(core_start + i) : -1;
        t->port_agent_data = port_agent_data != 0 ? static_cast<uint16_t>(port_agent_data + i) : 0;
        log_info("config thread %d thread_core:%d port_agent_data %u\n", static_cast<int>(i),
                 t->thread_core, static_cast<unsigned>(t->port_agent_data));
    }
    return true;
}

bool nat_add(x_config_server_t *config, const char *inline_text, const char *public_text,
             in_addr_t inline_ip, in_addr_t public_ip) {
    if (dictAdd(config->nat_cache, u32_to_ptr(inline_ip), u32_to_ptr(public_ip)) != DICT_OK) {
        log_error("config add nat cache [%s:%s]\n", inline_text, public_text);
        return false;
    }
    log_info("config add nat cache [%s:%s] [%08x][%08x]\n", inline_text, public_text, inline_ip,
             public_ip);
    return true;
}

// One field of a NAT file record: bytes up to (not including) a stop byte or the end of the
// file. Keeps the first NAT_FIELD_MAX bytes in out (NUL-terminated) and returns the full length.
size_t nat_read_field(FILE *f, char out[NAT_FIELD_MAX + 1], bool colon_stops) {
    size_t len = 0;
    int c;
    while ((c = fgetc(f)) != EOF) {
        if (colon_stops ? c == ':' : (c == '\r' || c == '\n')) {
            ungetc(c, f);
            break;
        }
        if (len < NAT_FIELD_MAX) out[len] = static_cast<char>(c);
        ++len;
    }
    out[len < NAT_FIELD_MAX ? len : NAT_FIELD_MAX] = '\0';
    return len;
}

void skip_space(FILE *f) {
    int c;
    while ((c = fgetc(f)) == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
    }
    if (c != EOF) ungetc(c, f);
}

// Records "inline:public", one a line. Reading stops quietly at the end or at the first text
// that is no record; a record whose addresses do not parse fails.
bool load_nat_records(x_config_server_t *config, FILE *f, const char *path) {
    char a[NAT_FIELD_MAX + 1];
    char b[NAT_FIELD_MAX + 1];
    for (;;) {
        skip_space(f);
        size_t alen = nat_read_field(f, a, true);
        if (alen == 0 || fgetc(f) != ':') return true;
        size_t blen = nat_read_field(f, b, false);
        if (blen == 0) return true;
        in_addr_t inline_ip = alen <= NAT_FIELD_MAX ? is_ip_addr(a, alen) : 0;
        in_addr_t public_ip = blen <= NAT_FIELD_MAX ? is_ip_addr(b, blen) : 0;
        if (inline_ip == 0 || public_ip == 0) {
            log_error("config nat file [%s] has error conf [%s:%s]\n", path, a, b);
            return false;
        }
        if (!nat_add(config, a, b, inline_ip, public_ip)) return false;
    }
}

bool load_nat_file(x_config_server_t *config, const ini_t *ini) {
    const char *path = ini_get(ini, "quoxel", "nat_file");
    if (path == nullptr) return true;
    if (!path_exists(path)) {
        log_error("config nat file [%s] not found\n", path);
        return false;
    }
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        log_error("config nat file [%s] can not fopen\n", path);
        return false;
    }
    bool ok = load_nat_records(config, f, path);
    fclose(f);
    return ok;
}

bool load_nat_list(x_config_server_t *config, const ini_t *ini) {
    const char *list = ini_get(ini, "quoxel", "nat_list");
    if (list == nullptr) return true;
    const char *item = list;
    for (;;) {
        const char *comma = strchr(item, ',');
        size_t len = comma != nullptr ? static_cast<size_t>(comma - item) : strlen(item);
        // The scan below looks at no more than 32 bytes of an item.
        char buf[64];
        size_t n = len < sizeof buf - 1 ? len : sizeof buf - 1;
        memcpy(buf, item, n);
        buf[n] = '\0';
        char a[16];
        char b[16];
        if (sscanf(buf, "%15[^:]:%15s", a, b) == 2 &&
            !nat_add(config, a, b, is_ip_addr(a, strlen(a)), is_ip_addr(b, strlen(b)))) {
            return false;
        }
        if (comma == nullptr) return true;
        item = comma + 1;
    }
}

// A list path that must exist; stored with the length of the text plus extra (see the record).
bool load_list_path(ngx_str_t *out, const ini_t *ini, const char *key, const char *missing_fmt,
                    size_t extra) {
    const char *path = ini_get(ini, "quoxel", key);
    if (path == nullptr) return true;
    if (!path_exists(path)) {
        log_error(missing_fmt, path);
        return false;
    }
    size_t len = strlen(path);
    if (!save(out, path, len + extra)) {
        log_error("config black list file [%.*s] save failed\n", static_cast<int>(len), path);
        return false;
    }
    return true;
}

bool load_lists(x_config_server_t *config, const ini_t *ini) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (!load_list_path(&config->black_list_file, ini, "black_list_file",
                        "black file [%s] not found or filepath too long\n", 0)) {
        return false;
    }
    const char *ads = ini_get(ini, "quoxel", "ads_list_file");
    if (ads != nullptr) {
        bool ok = path_exists(ads);
        if (!ok) log_error("config ads file [%s] not found\n", ads);
        if (ok && !save(&config->ads_list_file, ads)) ok = false;
        if (ok && !x_acl_match_fill_cache_by_file(&config->ads_cache, ads)) {
            log_error("config load ads file to dict failed\n");
            ok = false;
        }
        // Workers read the ads list concurrently: no lookup may move a bucket.
        if (ok) x_acl_cache_seal(&config->ads_cache);
        if (!ok) {
            log_error("config ads list file [%s] load failed\n", ads);
            return false;
        }
    }
    // The stored length of the white list path counts its terminating NUL.
    return load_list_path(&config->white_list_file, ini, "white_list_file",
                          "white file [%s] not found or filepath too long\n", 1);
#pragma GCC diagnostic pop
}

bool load_numbers(x_config_server_t *config, const ini_t *ini) {
    const char *s = "quoxel";
    config->no_bind = static_cast<uint8_t>(ini_opt_int64(ini, s, "no_bind", 0));
    config->forward_retry = static_cast<uint8_t>(ini_opt_int64(ini, s, "forward_retry", 0));
    config->port_health = static_cast<uint16_t>(ini_opt_int64(ini, s, "port_health", 0));
    config->src_timeout = static_cast<uint32_t>(ini_opt_int64(ini, s, "src_timeout", 5000));
    config->dst_timeout = static_cast<uint32_t>(ini_opt_int64(ini, s, "dst_timeout", 5000));
    config->reply_timeout = static_cast<uint32_t>(ini_opt_int64(ini, s, "reply_timeout", 60000));
    config->tovask_retry_interval =
        static_cast<uint64_t>(ini_opt_int64(ini, s, "tovask_retry_interval", 500));
    int64_t relay = ini_opt_int64(ini, s, "relay_buffer", X_RELAY_BUFFER_DEFAULT);
    if (!x_config_set_relay_buffer(config, relay)) return false;
    config->allow_internal_ip = ini_opt_int64(ini, s, "allow_internal_ip", 0) != 0;
    config->global_limit = static_cast<uint32_t>(ini_opt_int64(ini, s, "qps_limit", 0));
    config->ip_limit = static_cast<uint32_t>(ini_opt_int64(ini, s, "ip_limit", 0));
    config->ip_timout = static_cast<uint32_t>(ini_opt_int64(ini, s, "ip_timout", 60000));
    config->ip_restrict_mode = static_cast<uint8_t>(ini_opt_int64(ini, s, "ip_restrict_mode", 0));
    if (config->ip_restrict_mode != 0) {
        const char *file = ini_get(ini, s, "ip_restrict_file");
        if (file != nullptr && !save(&config->ip_restrict_file, file)) {
            log_error("config ip restrict file [%s] save failed\n", file);
            return false;
        }
    }
    config->ipv6_model = ini_opt_int64(ini, s, "ipv6_model", 0) != 0;
    // "none" turns the hosts file off (a key without a value reads as absent: the default).
    const char *hosts = ini_opt_string(ini, s, "hosts_file", "/etc/hosts");
    if (strcmpci(hosts, "none") != 0 && !save(&config->hosts_file, hosts)) {
        log_error("config hosts file [%s] save failed\n", hosts);
        return false;
    }
    config->allow_local_ip = ini_opt_int64(ini, s, "allow_local_ip", 0) != 0;
    return x_server_load_proxy_protocol_from(
        config, ini_opt_string(ini, s, "proxy_protocol_from", X_PROXY_PROTOCOL_FROM_DEFAULT));
}

// ---- backends ----

// Number of keys prefix1, prefix2, ... up to the first one missing.
uint32_t count_numbered_keys(const ini_t *ini, const char *section, const char *prefix) {
    char key[64];
    uint32_t n = 0;
    for (;;) {
        snprintf(key, sizeof key, "%s%u", prefix, n + 1);
        if (ini_get(ini, section, key) == nullptr) return n;
        ++n;
    }
}

int64_t opt_numbered(const ini_t *ini, const char *section, const char *prefix, uint32_t n,
                     int64_t def) {
    char key[64];
    snprintf(key, sizeof key, "%s%u", prefix, n);
    return ini_opt_int64(ini, section, key, def);
}

const char *get_numbered(const ini_t *ini, const char *section, const char *prefix, uint32_t n) {
    char key[64];
    snprintf(key, sizeof key, "%s%u", prefix, n);
    return ini_get(ini, section, key);
}

bool load_local_users(x_config_auth_local_t *local, const ini_t *ini, const char *section,
                      uint32_t default_rate) {
    uint32_t keys = count_numbered_keys(ini, section, "user");
    if (keys == 0) return true;
    local->users =
        static_cast<x_config_auth_local_user_t *>(calloc(keys, sizeof(x_config_auth_local_user_t)));
    if (local->users == nullptr) {
        log_error("config local auth %u users malloc failed\n", keys);
        return false;
    }
    for (uint32_t n = 1; n <= keys; ++n) {
        const char *value = get_numbered(ini, section, "user", n);
        int64_t rate = opt_numbered(ini, section, "rate_limit", n, -1);
        const char *colon = strchr(value, ':');
        // The name only: configuration echoes must not put passwords into logs.
        int shown =
            colon != nullptr ? static_cast<int>(colon - value) : static_cast<int>(strlen(value));
        log_info("local auth user: %.*s\n", shown, value);
        // Only "name:password" with a name makes a user: no entry without a name can exist.
        if (colon == nullptr || colon == value) continue;
        x_config_auth_local_user_t *user = &local->users[local->user_num++];
        user->rate_limit =
            static_cast<uint32_t>(rate) == UINT32_MAX ? default_rate : static_cast<uint32_t>(rate);
        int name_len = static_cast<int>(colon - value);
        if (!save(&user->username, value, static_cast<size_t>(name_len))) {
            log_error("config local auth save username [%.*s] failed\n", name_len, value);
            return false;
        }
        if (!save(&user->password, colon + 1)) {
            log_error("config local auth save password [***] failed\n");
            return false;
        }
    }
    return true;
}

bool load_local(x_config_auth_t *auth, const ini_t *ini, const char *section) {
    x_config_auth_local_t *local = &auth->config.local;
    uint32_t rate = static_cast<uint32_t>(ini_opt_int64(ini, section, "rate_limit", 0));
    local->merge_rate_limit = ini_opt_int64(ini, section, "merge_rate_limit", 0) != 0;
    // Source addresses let in without credentials, and the rate they share.
    local->whitelist_rate_limit =
        static_cast<uint32_t>(ini_opt_int64(ini, section, "whitelist_rate_limit", 0));
    const char *whitelist = ini_get(ini, section, "whitelist_file");
    if (whitelist != nullptr && *whitelist != '\0' && !save(&local->whitelist_file, whitelist)) {
        log_error("config local auth save whitelist file [%s] failed\n", whitelist);
        return false;
    }
    return load_local_users(local, ini, section, rate);
}

bool opt_flag(const ini_t *ini, const char *section, const char *key) {
    return ini_opt_int64(ini, section, key, 0) != 0;
}

bool save_optional(ngx_str_t *out, const ini_t *ini, const char *section, const char *key) {
    const char *value = ini_get(ini, section, key);
    return !is_set(value) || save(out, value);
}

bool load_remote(x_config_auth_t *auth, const ini_t *ini, const char *section) {
    x_config_auth_remote_t *remote = &auth->config.remote;
    const char *hosts = ini_get_string(ini, section, "server_ip");
    const char *ports = ini_get_string(ini, section, "server_port");
    uint32_t num = server_list_count(hosts, ports);
    if (num == 0) {
        log_error("config remote auth server host and port count not equal\n");
        return false;
    }
    remote->servers =
        static_cast<x_config_remote_server_t *>(calloc(num, sizeof(x_config_remote_server_t)));
    if (remote->servers == nullptr) {
        log_error("config remote auth server %u malloc failed\n", num);
        return false;
    }
    remote->server_num = num;
    if (!x_server_load_ini_fill_servers(remote->servers, num, hosts, ports)) {
        log_error("config remote auth server %u fill failed\n", num);
        return false;
    }
    if (!save_optional(&remote->server_path, ini, section, "server_path") ||
        !save_optional(&remote->if_name, ini, section, "if_name") ||
        !save_optional(&remote->tag, ini, section, "tag")) {
        return false;
    }
    remote->use_virtual_ip = opt_flag(ini, section, "use_virtual_ip");
    remote->no_merge = opt_flag(ini, section, "no_merge");
    remote->no_whitelist = opt_flag(ini, section, "no_whitelist");
    remote->trans_type = static_cast<uint32_t>(ini_opt_int64(ini, section, "trans_type", 0));
    remote->pool_size = static_cast<uint32_t>(ini_opt_int64(ini, section, "pool_size", 2));
    remote->bind_addr = ini_opt_ip(ini, section, "bind_addr", 0);
    remote->error_timeout =
        static_cast<uint32_t>(ini_opt_int64(ini, section, "error_timeout", 10000));
    remote->merge_rate_limit = opt_flag(ini, section, "merge_rate_limit");
    remote->is_priority = opt_flag(ini, section, "is_priority");
    remote->cache_timeout = static_cast<uint32_t>(ini_opt_int64(ini, section, "cache_timeout", 0));
    return true;
}

// Longest forward URL echoed in a log line.
constexpr size_t FORWARD_URL_SHOWN_MAX = 512;

// The URL for a log line: the password of "scheme://user:password@host" reads "***".
const char *url_without_password(const char *url, char *out, size_t cap) {
    const char *scheme_end = strstr(url, "://");
    const char *info = scheme_end != nullptr ? scheme_end + 3 : url;
    const char *at = strchr(info, '@');
    const char *colon =
        at != nullptr ? static_cast<const char *>(memchr(info, ':', at - info)) : nullptr;
    if (colon == nullptr) return url;
    snprintf(out, cap, "%.*s***%s", static_cast<int>(colon + 1 - url), url, at);
    return out;
}

bool load_forward_user(x_config_auth_forward_user_t *user, const ini_t *ini, const char *section,
                       uint32_t n) {
    const char *value = get_numbered(ini, section, "user", n);
    const char *colon = strchr(value, ':');
    if (colon == nullptr) {
        log_error("config forward auth user [%s] format error\n", value);
        return false;
    }
    int name_len = static_cast<int>(colon - value);
    if (!save(&user->username, value, static_cast<size_t>(name_len))) {
        log_error("config forward auth save username [%.*s] failed\n", name_len, value);
        return false;
    }
    if (!save(&user->password, colon + 1)) {
        log_error("config forward auth save password [***] failed\n");
        return false;
    }
    const char *url = get_numbered(ini, section, "forward", n);
    if (url == nullptr) {
        log_error("config forward auth user [%.*s:***] forward is null\n", name_len, value);
        return false;
    }
    if (!x_server_parse_forward_url(&user->forward, url)) {
        char shown[FORWARD_URL_SHOWN_MAX];
        log_error("config forward auth user [%.*s:***] forward [%s] format error\n", name_len,
                  value, url_without_password(url, shown, sizeof shown));
        return false;
    }
    if (user->forward.has_username && !x_forward_create_auth(&user->forward)) return false;
    user->rate_limit = static_cast<uint32_t>(opt_numbered(ini, section, "rate_limit", n, 0));
    user->conn_limit = static_cast<uint32_t>(opt_numbered(ini, section, "conn_limit", n, 0));
    return true;
}

// sign_salt of a forward or token section: required when `required`, checked when given.
bool load_sign_salt(ngx_str_t *out, const ini_t *ini, const char *section, bool required) {
    const char *salt = ini_get(ini, section, "sign_salt");
    if (salt == nullptr) {
        if (required) log_error("config %s sign_salt is required\n", section);
        return !required;
    }
    if (!x_config_sign_salt_valid(salt, strlen(salt))) {
        log_error("config %s sign_salt must be exactly %zu printable ASCII characters\n", section,
                  X_SIGN_SALT_LEN);
        return false;
    }
    return save(out, salt);
}

bool load_deny_country(ngx_str_t *out, const ini_t *ini, const char *section) {
    const char *text = ini_get(ini, section, "deny_country");
    if (text == nullptr) text = X_DENY_COUNTRY_DEFAULT;
    // An INI value cannot be empty: "none" refuses no country.
    if (strcmp(text, "none") == 0) text = "";
    if (!x_config_deny_country_valid(text, strlen(text))) {
        log_error("config %s deny_country [%s] must be two-letter codes separated by commas\n",
                  section, text);
        return false;
    }
    return save(out, text);
}

bool load_forward(x_config_auth_t *auth, const ini_t *ini, const char *section) {
    x_config_auth_forward_t *fwd = &auth->config.forward;
    const char *ip2location = ini_get(ini, section, "ip2location");
    if (ip2location != nullptr) {
        if (!path_exists(ip2location)) {
            log_error("config forward auth ip2location file [%s] not found\n", ip2location);
            return false;
        }
        if (!save(&fwd->ip2location, ip2location)) return false;
    }
    fwd->resource = static_cast<uint32_t>(ini_opt_int64(ini, section, "resource", 0));
    if (!load_deny_country(&fwd->deny_country, ini, section) ||
        !load_sign_salt(&fwd->sign_salt, ini, section, fwd->resource == 1))
        return false;
    if (fwd->resource == 2) return true;
    const char *resource_file = ini_get(ini, section, "resource_file");
    if (resource_file != nullptr) {
        if (!path_exists(resource_file)) {
            log_error("config forward auth resource file [%s] not found\n", resource_file);
            return false;
        }
        if (!save(&fwd->resource_file, resource_file)) return false;
    }
    uint32_t num = count_numbered_keys(ini, section, "user");
    if (num == 0) return true;
    fwd->users = static_cast<x_config_auth_forward_user_t *>(
        calloc(num, sizeof(x_config_auth_forward_user_t)));
    if (fwd->users == nullptr) {
        log_error("config forward auth users %u malloc failed\n", num);
        return false;
    }
    fwd->user_num = num;
    for (uint32_t n = 1; n <= num; ++n) {
        if (!load_forward_user(&fwd->users[n - 1], ini, section, n)) return false;
    }
    return true;
}

// A log section: log_path (an existing directory), interval, log_size, log_num.
bool load_log(x_config_auth_log_t *log, const ini_t *ini, const char *section) {
    const char *path = ini_get(ini, section, "log_path");
    if (!is_set(path)) {
        log_error("config auth log path get failed\n");
        return false;
    }
    int len = static_cast<int>(strlen(path));
    if (!is_directory(path)) {
        log_error("config auth log path file [%.*s] not found\n", len, path);
        return false;
    }
    if (!save(&log->log_path, path)) {
        log_error("config auth log path file [%.*s] save failed\n", len, path);
        return false;
    }
    log->interval = static_cast<uint32_t>(ini_opt_int64(ini, section, "interval", 3));
    log->log_size = static_cast<uint32_t>(ini_get_int64(ini, section, "log_size"));
    log->log_num = static_cast<uint32_t>(ini_get_int64(ini, section, "log_num"));
    return true;
}

// A report section: collector list, server_path, log_path, interval, log_num.
bool load_report(x_config_auth_log_report_t *report, const ini_t *ini, const char *section) {
    const char *hosts = ini_opt_string(ini, section, "server_ip", "");
    const char *ports = ini_opt_string(ini, section, "server_port", "");
    uint32_t num = server_list_count(hosts, ports);
    if (num == 0) {
        log_error("report conf has some error, host and port count not equal\n");
        return false;
    }
    report->servers =
        static_cast<x_config_remote_server_t *>(calloc(num, sizeof(x_config_remote_server_t)));
    if (report->servers == nullptr) {
        log_error("config auth log report server %u malloc failed\n", num);
        return false;
    }
    report->server_num = num;
    if (!x_server_load_ini_fill_servers(report->servers, num, hosts, ports)) {
        log_error("config auth log report server %u fill failed\n", num);
        return false;
    }
    const char *server_path = ini_get(ini, section, "server_path");
    if (!is_set(server_path)) {
        log_error("config auth log report server path get failed\n");
        return false;
    }
    if (!save(&report->server_path, server_path)) {
        log_error("config auth log report server path file [%.*s] save failed\n",
                  static_cast<int>(strlen(server_path)), server_path);
        return false;
    }
    const char *log_path = ini_get(ini, section, "log_path");
    if (!is_set(log_path)) {
        log_error("config auth log report path get failed\n");
        return false;
    }
    if (!save(&report->log_path, log_path)) {
        log_error("config auth log report path file [%.*s] save failed\n",
                  static_cast<int>(strlen(log_path)), log_path);
        return false;
    }
    report->interval = static_cast<uint32_t>(ini_opt_int64(ini, section, "interval", 3));
    report->log_num = static_cast<uint32_t>(ini_get_int64(ini, section, "log_num"));
    return true;
}

bool load_auth_logs(x_config_auth_t *auth, const ini_t *ini, uint32_t n) {
    struct {
        const char *suffix;
        x_config_auth_log_t *log;
        x_config_auth_log_report_t *report;
        const char *what;
    } sections[] = {
        {"reportlog", &auth->access_log, nullptr, "access"},
        {"flowlog", &auth->flow_log, nullptr, "flow"},
        {"statslog", &auth->stats_log, nullptr, "stats"},
        {"flowreport", nullptr, &auth->flow_report, "flow report"},
        {"statsreport", nullptr, &auth->stats_report, "stats report"},
    };
    for (const auto &s : sections) {
        char name[48];
        snprintf(name, sizeof name, "auth%u_%s", n, s.suffix);
        if (!ini_has_section(ini, name)) continue;
        bool ok = s.log != nullptr ? load_log(s.log, ini, name) : load_report(s.report, ini, name);
        if (!ok) {
            log_error("config auth index %u load %s config failed\n", n, s.what);
            return false;
        }
    }
    return true;
}

bool load_auth(x_config_auth_t *auth, const ini_t *ini, uint32_t n) {
    char section[16];
    snprintf(section, sizeof section, "auth%u", n);
    const char *type = ini_get_string(ini, section, "type");
    log_info("auth [%d] mode: %s\n", static_cast<int>(n), type);
    const char *failed = nullptr;
    if (strcmp(type, "local") == 0) {
        auth->type = X_AUTH_TYPE_LOCAL;
        if (!load_local(auth, ini, section)) failed = "local";
    } else if (strcmp(type, "remote") == 0) {
        auth->type = X_AUTH_TYPE_REMOTE;
        if (!load_remote(auth, ini, section)) failed = "remote";
    } else if (strcmp(type, "tovask") == 0) {
        auth->type = X_AUTH_TYPE_TOVASK;
        if (!load_sign_salt(&auth->config.tovask.sign_salt, ini, section, true)) failed = "tovask";
    } else if (strcmp(type, "forward") == 0) {
        auth->type = X_AUTH_TYPE_FORWARD;
        if (!load_forward(auth, ini, section)) failed = "forward";
    } else {
        log_error("unknown auth mode: %s\n", type);
        return false;
    }
    if (failed != nullptr) {
        log_error("config auth index %u load %s config failed\n", n, failed);
        return false;
    }
    return load_auth_logs(auth, ini, n);
}

bool load_auths(x_config_server_t *config, const ini_t *ini) {
    uint32_t num = ini_get_section_count(ini, "auth");
    if (num == 0) return true;
    config->auths = static_cast<x_config_auth_t *>(calloc(num, sizeof(x_config_auth_t)));
    if (config->auths == nullptr) {
        log_error("config auths malloc failed\n");
        return false;
    }
    config->auth_num = num;
    for (uint32_t n = 0; n < num; ++n) {
        if (!load_auth(&config->auths[n], ini, n)) return false;
    }
    return true;
}

// ---- ports ----

uint8_t parse_listen_protocol(const char *value) {
    if (strcmp(value, "auto") == 0) return X_LISTEN_AUTO;
    char buf[LISTEN_PROTOCOL_MAX + 1];
    snprintf(buf, sizeof buf, "%s", value);
    uint8_t bits = 0;
    char *save_ptr = nullptr;
    // Empty pieces are skipped by strtok_r; they would match nothing anyway.
    for (char *piece = strtok_r(buf, ",", &save_ptr); piece != nullptr;
         piece = strtok_r(nullptr, ",", &save_ptr)) {
        if (strcmp(piece, "http") == 0) bits |= X_LISTEN_HTTP;
        if (strcmp(piece, "socks5") == 0) bits |= X_LISTEN_SOCKS5;
        if (strcmp(piece, "xraw") == 0) bits |= X_LISTEN_XRAW;
    }
    return bits;
}

bool load_port_forward(x_config_port_t *port, const ini_t *ini, const char *section) {
    const char *url = ini_opt_string(ini, section, "forward", "none");
    if (strcmp(url, "none") == 0) return true;
    if (!x_server_parse_forward_url(&port->forward, url)) {
        // The parser leaves the forward off; say so rather than drop it unnoticed.
        char shown[FORWARD_URL_SHOWN_MAX];
        log_error("port %u forward [%s] format error, ignored\n", port->port_id,
                  url_without_password(url, shown, sizeof shown));
        return true;
    }
    return !port->forward.has_username || x_forward_create_auth(&port->forward);
}

bool load_port_auth(x_config_server_t *config, x_config_port_t *port, const ini_t *ini,
                    const char *section, dict *virtual_ips) {
    port->auth_index = static_cast<int8_t>(ini_get_int64(ini, section, "auth"));
    if (port->auth_index == -1) {
        log_info("port %d run with NO AUTH mode\n", static_cast<int>(port->port_id));
        return true;
    }
    if (port->auth_index < 0 || static_cast<uint32_t>(port->auth_index) >= config->auth_num ||
        config->auths == nullptr) {
        log_error("auth %d not exists\n", static_cast<int>(port->auth_index));
        return false;
    }
    x_config_auth_t *auth = &config->auths[port->auth_index];
    auth->need_start = true;
    if (auth->type == X_AUTH_TYPE_REMOTE && auth->config.remote.use_virtual_ip) {
        return x_parse_ip_pool_conf(const_cast<ini_t *>(ini), section, port, virtual_ips);
    }
    return true;
}

bool load_port(x_config_server_t *config, x_config_port_t *port, const ini_t *ini, uint32_t n,
               dict *virtual_ips) {
    char section[16];
    snprintf(section, sizeof section, "port%u", n);
    if (ini_get(ini, section, "addr") == nullptr) return false;
    port->port_id = n;
    const char *name = ini_get(ini, section, "name");
    if (is_set(name) && !save(&port->name, name)) {
        log_error("port->name ngx_str_init failed\n");
        return false;
    }
    port->addr = ini_get_ip(ini, section, "addr");
    const char *ipv6 = ini_opt_string(ini, section, "ipv6_addr", "::");
    port->ipv6_addr.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, ipv6, &port->ipv6_addr.sin6_addr) != 1) {
        log_error("port ipv6_addr %s inet_pton failed\n", ipv6);
        return false;
    }
    port->port_start = static_cast<uint16_t>(ini_get_int64(ini, section, "port_start"));
    port->port_end = static_cast<uint16_t>(ini_get_int64(ini, section, "port_end"));
    port->port_health = config->port_health != 0
                            ? config->port_health
                            : static_cast<uint16_t>(ini_opt_int64(ini, section, "port_health", 0));
    port->allow_udp = ini_get_int64(ini, section, "allow_udp") != 0;
    if (port->port_start > port->port_end) {
        log_error("port:%d port_start:%d or port_end:%d is error\n", static_cast<int>(n),
                  port->port_start, port->port_end);
        return false;
    }
    config->listen_count += static_cast<uint32_t>(port->port_end - port->port_start) + 1;
    if (port->port_health != 0) {
        config->listen_count += 1;
        log_info("config port %u health port %u\n", n, static_cast<unsigned>(port->port_health));
    }
    port->listentbl = parse_listen_protocol(ini_get_string(ini, section, "listen_protocol"));
    if (!load_port_forward(port, ini, section)) return false;
    return load_port_auth(config, port, ini, section, virtual_ips);
}

bool load_ports(x_config_server_t *config, const ini_t *ini) {
    uint32_t num = ini_get_section_count(ini, "port");
    if (num == 0) {
        log_error("config need port config\n");
        return false;
    }
    config->ports = static_cast<x_config_port_t *>(calloc(num, sizeof(x_config_port_t)));
    if (config->ports == nullptr) {
        log_error("config ports malloc failed\n");
        return false;
    }
    config->port_num = num;
    dict *virtual_ips = x_ip_pool_conf_set_create();
    if (virtual_ips == nullptr) return false;
    bool ok = true;
    for (uint32_t n = 0; ok && n < num; ++n) {
        ok = load_port(config, &config->ports[n], ini, n, virtual_ips);
    }
    dictRelease(virtual_ips);
    return ok;
}

bool load_ini(x_config_server_t *config, const ini_t *ini) {
    if (!load_threads(config, ini)) return false;
    config->ros_id = static_cast<uint32_t>(ini_get_int64(ini, "quoxel", "ros_id"));
    config->nat_cache = dictCreate(&x_config_nat_dict_type);
    if (config->nat_cache == nullptr) {
        log_error("config create nat cache dict failed\n");
        return false;
    }
    return load_nat_file(config, ini) && load_nat_list(config, ini) && load_lists(config, ini) &&
           load_numbers(config, ini) && load_auths(config, ini) && load_ports(config, ini);
}

// ---- release ----

void free_log(x_config_auth_log_t *log) {
    ngx_str_free(&log->log_path);
}

void free_report(x_config_auth_log_report_t *report) {
    free_servers(&report->servers, &report->server_num);
    ngx_str_free(&report->server_path);
    ngx_str_free(&report->log_path);
}

void free_auth(x_config_auth_t *auth) {
    switch (auth->type) {
    case X_AUTH_TYPE_LOCAL: {
        x_config_auth_local_t *local = &auth->config.local;
        if (local->users != nullptr) {
            for (uint32_t i = 0; i < local->user_num; ++i) {
                ngx_str_free(&local->users[i].username);
                ngx_str_free(&local->users[i].password);
            }
            free(local->users);
        }
        ngx_str_free(&local->whitelist_file);
        break;
    }
    case X_AUTH_TYPE_REMOTE: {
        x_config_auth_remote_t *remote = &auth->config.remote;
        free_servers(&remote->servers, &remote->server_num);
        ngx_str_free(&remote->if_name);
        ngx_str_free(&remote->server_path);
        ngx_str_free(&remote->tag);
        break;
    }
    case X_AUTH_TYPE_FORWARD: {
        x_config_auth_forward_t *fwd = &auth->config.forward;
        ngx_str_free(&fwd->ip2location);
        ngx_str_free(&fwd->deny_country);
        ngx_str_free(&fwd->sign_salt);
        ngx_str_free(&fwd->resource_file);
        if (fwd->users != nullptr) {
            for (uint32_t i = 0; i < fwd->user_num; ++i) {
                ngx_str_free(&fwd->users[i].username);
                ngx_str_free(&fwd->users[i].password);
                x_forward_member_free(&fwd->users[i].forward);
            }
            free(fwd->users);
        }
        break;
    }
    case X_AUTH_TYPE_TOVASK:
        ngx_str_free(&auth->config.tovask.sign_salt);
        break;
    default:
        break;
    }
    free_log(&auth->access_log);
    free_log(&auth->flow_log);
    free_log(&auth->stats_log);
    free_report(&auth->flow_report);
    free_report(&auth->stats_report);
}

} // namespace

dictType x_config_nat_dict_type = {dictHashU32Key, nullptr, nullptr, dictComparePtrKey,
                                   nullptr,        nullptr, nullptr, nullptr};

bool x_config_set_relay_buffer(x_config_server_t *config, int64_t bytes) {
    if (bytes < X_RELAY_BUFFER_MIN || bytes > X_RELAY_BUFFER_MAX) {
        log_error("config relay_buffer %lld out of range [%u, %u]\n", static_cast<long long>(bytes),
                  X_RELAY_BUFFER_MIN, X_RELAY_BUFFER_MAX);
        return false;
    }
    config->relay_buffer = static_cast<uint32_t>(bytes);
    return true;
}

bool x_server_load_ini_config(x_config_server_t *config, const char *path) {
    ini_t *ini = ini_load(path);
    if (ini == nullptr) {
        log_error("config ini load failed\n");
        return false;
    }
    bool ok = load_ini(config, ini);
    ini_free(ini);
    return ok;
}

bool x_server_load_config(x_config_server_t *config, const char *path) {
    const char *dot = strrchr(path, '.');
    if (dot != nullptr && strcmp(dot, ".json") == 0) return x_server_load_json_config(config, path);
    return x_server_load_ini_config(config, path);
}

bool x_server_load_proxy_protocol_from(x_config_server_t *config, const char *text) {
    char bad[64];
    x_cidr_list_free(&config->proxy_protocol_from);
    if (strcmp(text, "none") == 0) return true; // believe nobody
    if (x_cidr_list_parse(&config->proxy_protocol_from, text, bad, sizeof bad)) return true;
    log_error("config proxy_protocol_from entry [%s] is not an IPv4 address or CIDR range\n", bad);
    return false;
}

void x_server_free_config(x_config_server_t *config) {
    if (config == nullptr) return;
    x_cidr_list_free(&config->proxy_protocol_from);
    free(config->threads);
    if (config->nat_cache != nullptr) dictRelease(config->nat_cache);
    ngx_str_free(&config->white_list_file);
    ngx_str_free(&config->black_list_file);
    ngx_str_free(&config->ads_list_file);
    x_acl_cache_member_free(&config->ads_cache);
    ngx_str_free(&config->ip_restrict_file);
    ngx_str_free(&config->hosts_file);
    if (config->auths != nullptr) {
        for (uint32_t i = 0; i < config->auth_num; ++i)
            free_auth(&config->auths[i]);
        free(config->auths);
    }
    if (config->ports != nullptr) {
        for (uint32_t i = 0; i < config->port_num; ++i) {
            x_config_port_t *port = &config->ports[i];
            ngx_str_free(&port->name);
            x_forward_member_free(&port->forward);
            x_ip_pool_free(port);
        }
        free(config->ports);
    }
    // Every pointer and count back to the state before the load.
    memset(static_cast<void *>(config), 0, sizeof *config);
}

// ---- signing settings ----

bool x_config_sign_salt_valid(const char *salt, size_t len) {
    if (len != X_SIGN_SALT_LEN) return false;
    for (size_t i = 0; i < len; ++i)
        if (salt[i] < 0x21 || salt[i] > 0x7E) return false;
    return true;
}

bool x_config_deny_country_valid(const char *text, size_t len) {
    if (len == 0) return true;
    if ((len + 1) % 3 != 0) return false;
    for (size_t i = 0; i < len; ++i) {
        bool comma = i % 3 == 2;
        if (comma ? text[i] != ',' : (text[i] < 'A' || text[i] > 'Z')) return false;
    }
    return true;
}

// ---- forward URLs ----

void x_forward_member_free(x_forward_t *forward) {
    if (forward == nullptr) return;
    ngx_str_free(&forward->username);
    ngx_str_free(&forward->password);
    ngx_str_free(&forward->host);
    ngx_str_free(&forward->base64_auth);
    ngx_str_free(&forward->s5_auth);
}

namespace {

uint8_t forward_proto(const char *scheme, size_t len) {
    struct {
        const char *name;
        uint8_t proto;
    } schemes[] = {{"http", X_FORWARD_HTTP},
                   {"https", X_FORWARD_HTTP},
                   {"socks5", X_FORWARD_SOCKS5},
                   {"tovask", X_FORWARD_TOVASK}};
    for (const auto &s : schemes) {
        if (strlen(s.name) == len && memcmp(s.name, scheme, len) == 0) return s.proto;
    }
    return X_FORWARD_NONE;
}

// Fills username and password from "user:password" (userinfo of len bytes).
bool parse_userinfo(x_forward_t *forward, const char *userinfo, size_t len) {
    if (len > FORWARD_USERINFO_MAX) {
        log_error("forward user information longer than %zu bytes\n", FORWARD_USERINFO_MAX);
        return false;
    }
    const char *colon = static_cast<const char *>(memchr(userinfo, ':', len));
    if (colon == nullptr) {
        log_error("ngx_str_init failed\n");
        return false;
    }
    size_t name_len = static_cast<size_t>(colon - userinfo);
    if (!save(&forward->username, userinfo, name_len) ||
        !save(&forward->password, colon + 1, len - name_len - 1)) {
        log_error("ngx_str_init failed\n");
        return false;
    }
    forward->has_username = 1;
    return true;
}

// host[:port]; the port is its first 15 characters, read as a decimal number cut to 16 bits.
bool parse_hostport(x_forward_t *forward, const char *hostport) {
    forward->port = 80;
    const char *colon = strchr(hostport, ':');
    size_t host_len = colon != nullptr ? static_cast<size_t>(colon - hostport) : strlen(hostport);
    if (colon != nullptr) {
        char port_text[FORWARD_PORT_TEXT_MAX + 1];
        snprintf(port_text, sizeof port_text, "%s", colon + 1);
        forward->port = static_cast<uint16_t>(strtol(port_text, nullptr, 10));
    }
    if (!save(&forward->host, hostport, host_len)) {
        log_error("ngx_str_init failed\n");
        return false;
    }
    return true;
}

} // namespace

bool x_server_parse_forward_url(x_forward_t *forward, const char *text) {
    const char *sep = strstr(text, "://");
    if (sep == nullptr) {
        forward->proto = forward_proto(text, strlen(text));
        return true;
    }
    uint8_t proto = forward_proto(text, static_cast<size_t>(sep - text));
    if (proto == X_FORWARD_NONE) return false;
    const char *rest = sep + 3;
    const char *at = strchr(rest, '@');
    bool ok = true;
    if (at != nullptr) {
        ok = parse_userinfo(forward, rest, static_cast<size_t>(at - rest));
        rest = at + 1;
    }
    ok = ok && parse_hostport(forward, rest);
    if (!ok) {
        // Nothing half-filled survives a failed parse: the forward stays off.
        x_forward_member_free(forward);
        memset(static_cast<void *>(forward), 0, sizeof *forward);
        return false;
    }
    forward->proto = proto;
    return true;
}

bool x_forward_create_auth(x_forward_t *forward) {
    size_t ulen = forward->username.len;
    size_t plen = forward->password.len;
    if (ulen > X_FORWARD_MAX_CRED_LEN || plen > X_FORWARD_MAX_CRED_LEN) {
        log_error("forward user name or password longer than %zu bytes\n", X_FORWARD_MAX_CRED_LEN);
        return false;
    }
    if (!s5_create_s5_auth(&forward->username, &forward->password, &forward->s5_auth)) return false;

    // "Proxy-Authorization: Basic " + base64(user ":" pass) + CRLF.
    uint8_t plain[2 * X_FORWARD_MAX_CRED_LEN + 1];
    if (ulen > 0) memcpy(plain, forward->username.data, ulen);
    plain[ulen] = ':';
    if (plen > 0) memcpy(plain + ulen + 1, forward->password.data, plen);
    ngx_str_t src = {ulen + plen + 1, plain};
    size_t prefix_len = sizeof PROXY_AUTH_PREFIX - 1;
    size_t b64_len = ngx_base64_encoded_length(src.len);
    if (!ngx_str_init(&forward->base64_auth, nullptr, prefix_len + b64_len + 2)) {
        ngx_str_free(&forward->s5_auth);
        return false;
    }
    uint8_t *line = forward->base64_auth.data;
    memcpy(line, PROXY_AUTH_PREFIX, prefix_len);
    ngx_str_t encoded = {0, line + prefix_len};
    ngx_encode_base64(&encoded, &src);
    memcpy(line + prefix_len + encoded.len, "\r\n", 2);
    return true;
}
