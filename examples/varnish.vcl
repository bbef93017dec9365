# Varnish 7 in front of lumbra: a cache tier (origin shield) that keeps what
# lumbra serves, answers ranges from what it keeps, and revalidates expired
# objects with lumbra (If-None-Match, answered 304) instead of fetching
# them again. See "A cache in front: Varnish" in docs/operations.md.
#
# lumbra's configuration for it:
#
#     Validators: true                     # ETag, Last-Modified, 304
#     CacheControl: "public, max-age=3600" # how long an object is fresh
#     ArchiveRanges: true                  # Accept-Ranges on archive entries
#
# Start varnishd with gzip handling off, so that it keeps lumbra's own
# representations (lumbra sends deflated zip members as gzip, as raw
# deflate or inflated, by Accept-Encoding, each with its own ETag and
# Vary: Accept-Encoding) instead of asking for gzip and unpacking by
# itself:
#
#     varnishd -f /etc/varnish/lumbra.vcl -a :80 -s malloc,1g \
#         -p http_gzip_support=off
#
# Grace (default_grace, 10 s) lets an expired object be sent once more while
# it is revalidated in the background.
vcl 4.1;

import std;

# One lumbra instance; for several, a director (vmod_directors) over one
# backend each. Health checks belong on lumbra's admin listener
# (AdminListen, GET /healthz), which a Varnish probe cannot reach (a probe
# asks its backend's own port): let the load balancer in front of the
# instances or the container platform check it.
backend lumbra {
    .host = "127.0.0.1";
    .port = "8080";
    .connect_timeout = 2s;
    .first_byte_timeout = 30s;
    .between_bytes_timeout = 30s;
}

sub vcl_recv {
    # lumbra answers every method alike, but only GET and HEAD are kept.
    if (req.method != "GET" && req.method != "HEAD") {
        return (pass);
    }
    # lumbra ignores the query and looks names up lower-cased: one object
    # per file, whatever the spelling (and no cache-busting queries).
    set req.url = std.tolower(regsub(req.url, "\?.*$", ""));
    # Nothing lumbra serves depends on these. (With RefererCheck set, check
    # the Referer here too: a kept object is sent without asking lumbra.)
    unset req.http.Cookie;
    unset req.http.Authorization;
    # The codings as lumbra reads them (a quality value means "not
    # accepted"): at most three variants of each deflated member.
    if (req.http.Accept-Encoding ~ "(^|,)\s*gzip\s*(,|$)") {
        set req.http.Accept-Encoding = "gzip";
    } elsif (req.http.Accept-Encoding ~ "(^|,)\s*deflate\s*(,|$)") {
        set req.http.Accept-Encoding = "deflate";
    } else {
        unset req.http.Accept-Encoding;
    }
    return (hash);
}

sub vcl_backend_response {
    # Kept past their TTL (for a day), so that an expired object is
    # revalidated: lumbra answers 304 while the file is unchanged, and a
    # replaced archive (new ETag) gets its new bytes in a 200.
    set beresp.keep = 1d;
    # lumbra sends no Cache-Control with a 404; a name that a reload may
    # bring is asked for again soon.
    if (beresp.status == 404) {
        set beresp.ttl = 10s;
    }
    # 503 (out of descriptors, a failing disk) carries no-store and is never
    # kept (Varnish's built-in rules).
}

sub vcl_deliver {
    if (obj.hits > 0) {
        set resp.http.X-Cache = "hit";
    } else {
        set resp.http.X-Cache = "miss";
    }
}
