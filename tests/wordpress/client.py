#!/usr/bin/env python3
"""The request list of the WordPress test, and the comparison of two runs.

  client.py run BASE OUT ADMIN-PASSWORD TREE   every request, in order, into OUT
  client.py compare REF OUT                    OUT's responses against REF's

A run writes OUT/NN-NAME: the status, content type and Location of the
response, then its body normalised (nonces, times, the tree's path: what
changes between two runs of one site), and OUT/raw/NN-NAME, the body as it
came. Anonymous requests first, then the log-in, the admin pages and the
authenticated REST calls, then the writes (publish from the editor and over
REST, an upload, a comment) and what shows them. The database is the same
snapshot at the start of every run, so every id a write makes is the same.
"""
import datetime
import http.client
import json
import os
import re
import struct
import sys
import urllib.parse
import zlib

# The smallest PNG there is: one white pixel.
def png():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\x00\xff\xff\xff")) + chunk(b"IEND", b""))


class Session:
    def __init__(self, base):
        u = urllib.parse.urlsplit(base)
        self.host, self.port = u.hostname, u.port
        self.cookies = {}

    def request(self, method, path, body=None, headers=None):
        h = {"Host": "%s:%d" % (self.host, self.port), "Connection": "close", "User-Agent": "zqvault-wp-test"}
        if self.cookies:
            h["Cookie"] = "; ".join("%s=%s" % kv for kv in sorted(self.cookies.items()))
        h.update(headers or {})
        c = http.client.HTTPConnection(self.host, self.port, timeout=60)
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        for k, v in r.getheaders():
            if k.lower() != "set-cookie":
                continue
            name, _, rest = v.partition("=")
            value = rest.split(";", 1)[0]
            low = v.lower()
            if "expires=thu, 01-jan-1970" in low or "max-age=0" in low or value in ("deleted", "+", " "):
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = value
        c.close()
        return r.status, r.getheader("Content-Type", ""), r.getheader("Location", ""), data


def form(fields):
    return urllib.parse.urlencode(fields).encode(), {"Content-Type": "application/x-www-form-urlencoded"}


def xmlrpc(method, *params):
    def v(p):
        if isinstance(p, int):
            return "<value><int>%d</int></value>" % p
        return "<value><string>%s</string></value>" % p
    body = "<?xml version=\"1.0\"?><methodCall><methodName>%s</methodName><params>%s</params></methodCall>" % (
        method, "".join("<param>%s</param>" % v(p) for p in params))
    return body.encode(), {"Content-Type": "text/xml"}


def normalise(text, tree):
    today = datetime.datetime.now()
    days = [today + datetime.timedelta(days=d) for d in (-1, 0, 1)]
    if tree:
        text = text.replace(tree, "@TREE@").replace(tree.replace("/", "\\/"), "@TREE@")
    for d in days:
        for f in ("%B %-d, %Y", "%Y/%m/%d", "%m/%d/%Y", "%Y-%m-%d", "%Y%m%d", "%a, %d %b %Y"):
            text = text.replace(d.strftime(f), "@TODAY@")
    rules = [
        (r"uploads(\\?/)\d{4}\\?/\d\d\\?/", r"uploads\1Y/M/"),
        (r"(?<![0-9A-Za-z])[0-9a-f]{10}(?![0-9A-Za-z])", "@NONCE@"),
        (r"(?<![0-9])1[0-9]{9}(\.[0-9]+)?(?![0-9])", "@TIME@"),
        (r"(?<![0-9])1[0-9]{12}(?![0-9])", "@TIME@"),
        (r"\d\d:\d\d:\d\d", "@HMS@"),
        (r"\b\d{1,2}:\d\d(\s|&nbsp;)?(am|pm|AM|PM)\b", "@HM@"),
        (r"\b\d+ (second|min|minute|hour)s?( ago)?\b", "@AGO@"),
        # The hash in the link of a comment awaiting moderation, and the
        # session token in the admin bar's log-out link.
        (r"moderation-hash=[0-9a-f]+", "moderation-hash=@"),
        # An embed's random secret.
        (r"(data-secret=\\?\"|secret=)[0-9A-Za-z]{10}", r"\1@SECRET@"),
        (r"\b(Memory|memory)[^<\n]{0,40}\d+(\.\d+)? ?[KMG]i?B", "@MEMORY@"),
    ]
    for pat, rep in rules:
        text = re.sub(pat, rep, text)
    return text


def unscramble(text):
    # antispambot() writes each character of an address as itself or as an
    # entity, at random; get_avatar() picks one of the avatar hosts at random
    # for an empty address.
    text = re.sub(r"&#(\d+);", lambda m: chr(int(m.group(1))) if int(m.group(1)) < 128 else m.group(0), text)
    return re.sub(r"(?<![0-9A-Za-z])[0-2]\.gravatar\.com", "N.gravatar.com", text)


def link(body):
    try:
        return json.loads(body).get("link", "/")
    except ValueError:
        return "/"


def run(base, out, admin_pw, tree):
    os.makedirs(os.path.join(out, "raw"), exist_ok=True)
    anon = Session(base)
    admin = Session(base)
    state = {}
    results = []

    def rec(name, status, ctype, location, data, expect=None):
        n = len(results) + 1
        fname = "%02d-%s" % (n, name)
        with open(os.path.join(out, "raw", fname), "wb") as f:
            f.write(data)
        body = data.decode("utf-8", "replace")
        head = "%d %s\nLocation: %s\n\n" % (status, ctype.split(";")[0], location)
        with open(os.path.join(out, fname), "w") as f:
            f.write(normalise(unscramble(head + body), tree))
        ok = expect is None or status in expect
        results.append((fname, status, ok))
        print("%-44s %d%s" % (fname, status, "" if ok else "  (expected %s)" % "/".join(map(str, expect))))
        return body

    def get(s, name, path, expect=(200,), headers=None):
        st, ct, loc, data = s.request("GET", path, headers=headers)
        return rec(name, st, ct, loc, data, expect)

    def post(s, name, path, body, headers, expect):
        st, ct, loc, data = s.request("POST", path, body=body, headers=headers)
        return rec(name, st, ct, loc, data, expect)

    # --- anonymous -----------------------------------------------------------------
    get(anon, "home", "/")
    get(anon, "post-with-comments", "/2024/01/post-number-1/")
    get(anon, "post-with-reply", "/2024/03/post-number-4/")
    get(anon, "page-own-template", "/about/")
    get(anon, "sample-page", "/sample-page/")
    get(anon, "category", "/category/notes/")
    get(anon, "tag", "/tag/common/")
    get(anon, "month", "/2024/02/")
    get(anon, "author", "/author/admin/")
    get(anon, "search", "/?s=post")
    get(anon, "page-2", "/page/2/")
    get(anon, "not-found", "/no-such-page/", expect=(404,))
    get(anon, "feed", "/feed/")
    get(anon, "comments-feed", "/comments/feed/")
    get(anon, "sitemap", "/wp-sitemap-posts-post-1.xml")
    get(anon, "rest-index", "/wp-json/")
    get(anon, "rest-posts", "/wp-json/wp/v2/posts?per_page=10")
    get(anon, "rest-comments", "/wp-json/wp/v2/comments")
    get(anon, "rest-plugins-anonymous", "/wp-json/wp/v2/plugins", expect=(401,))
    get(anon, "oembed", "/wp-json/oembed/1.0/embed?url=" + urllib.parse.quote(base + "/?p=4"))
    b, h = xmlrpc("system.listMethods")
    post(anon, "xmlrpc-methods", "/xmlrpc.php", b, h, (200,))
    b, h = xmlrpc("wp.getPosts", 1, "admin", admin_pw)
    post(anon, "xmlrpc-getposts", "/xmlrpc.php", b, h, (200,))
    get(anon, "login-form", "/wp-login.php")

    # --- logged in ------------------------------------------------------------------
    admin.cookies["wordpress_test_cookie"] = "WP%20Cookie%20check"
    b, h = form({"log": "admin", "pwd": admin_pw, "wp-submit": "Log In", "redirect_to": base + "/wp-admin/", "testcookie": "1"})
    post(admin, "login", "/wp-login.php", b, h, (302,))
    get(admin, "dashboard", "/wp-admin/")
    get(admin, "admin-posts", "/wp-admin/edit.php")
    get(admin, "admin-pages", "/wp-admin/edit.php?post_type=page")
    get(admin, "admin-comments", "/wp-admin/edit-comments.php")
    get(admin, "admin-plugins", "/wp-admin/plugins.php")
    get(admin, "admin-themes", "/wp-admin/themes.php")
    get(admin, "site-health", "/wp-admin/site-health.php")
    get(admin, "site-health-info", "/wp-admin/site-health.php?tab=debug")
    get(admin, "plugin-settings", "/wp-admin/options-general.php?page=zq-notes")
    page_id = int(json.loads(get(anon, "rest-page-lookup", "/wp-json/wp/v2/pages?slug=about"))[0]["id"])
    get(admin, "editor-page", "/wp-admin/post.php?post=%d&action=edit" % page_id)
    nonce = get(admin, "rest-nonce", "/wp-admin/admin-ajax.php?action=rest-nonce").strip()
    auth = {"X-WP-Nonce": nonce}
    get(admin, "rest-plugins", "/wp-json/wp/v2/plugins", headers=auth)
    get(admin, "rest-themes", "/wp-json/wp/v2/themes?status=active", headers=auth)
    get(admin, "rest-patterns", "/wp-json/wp/v2/block-patterns/patterns", headers=auth)
    get(admin, "rest-page-edit", "/wp-json/wp/v2/pages/%d?context=edit" % page_id, headers=auth)
    get(admin, "rest-me", "/wp-json/wp/v2/users/me?context=edit", headers=auth)
    get(admin, "health-loopback", "/wp-json/wp-site-health/v1/tests/loopback-requests", headers=auth)
    get(admin, "health-updates", "/wp-json/wp-site-health/v1/tests/background-updates", headers=auth)
    # After the Plugins page: the plugin is still active (its footer line).
    get(anon, "home-after-plugins", "/")

    # --- writes ---------------------------------------------------------------------
    editor = get(admin, "editor-new-post", "/wp-admin/post-new.php")
    m = re.search(r"name=['\"]post_ID['\"] value=['\"](\d+)['\"]", editor) or re.search(r"\"post\":\{\"id\":(\d+)", editor) \
        or re.search(r"post_ID['\"]? value=['\"](\d+)", editor) or re.search(r"/wp/v2/posts/(\d+)\?context=edit", editor)
    draft = int(m.group(1)) if m else 0
    jh = dict(auth, **{"Content-Type": "application/json"})
    links = {}
    links["editor"] = link(post(admin, "editor-publish", "/wp-json/wp/v2/posts/%d" % draft,
         json.dumps({"title": "From the editor", "content": "<!-- wp:paragraph -->\n<p>Written in the editor.</p>\n<!-- /wp:paragraph -->",
                     "status": "publish"}).encode(), jh, (200,)))
    links["rest"] = link(post(admin, "rest-publish", "/wp-json/wp/v2/posts",
         json.dumps({"title": "Over REST", "content": "Posted over REST.", "status": "publish", "slug": "over-rest"}).encode(), jh, (201,)))
    post(admin, "rest-page-template", "/wp-json/wp/v2/pages/%d" % page_id,
         json.dumps({"template": "template-wide.php", "excerpt": "On the wide template."}).encode(), jh, (200,))
    post(admin, "rest-upload", "/wp-json/wp/v2/media", png(),
         dict(auth, **{"Content-Type": "image/png", "Content-Disposition": "attachment; filename=pixel.png"}), (201,))
    post_id = int(json.loads(get(anon, "rest-post-lookup", "/wp-json/wp/v2/posts?slug=post-number-2"))[0]["id"])
    b, h = form({"comment_post_ID": post_id, "author": "Visitor", "email": "visitor@example.com", "url": "",
                 "comment": "A comment posted through the form.", "comment_parent": "0", "submit": "Post Comment"})
    post(anon, "comment", "/wp-comments-post.php", b, h, (302,))
    get(anon, "post-with-new-comment", "/2024/02/post-number-2/")
    get(anon, "new-post-from-editor", urllib.parse.urlsplit(links.get("editor", "/")).path)
    get(anon, "new-post-over-rest", urllib.parse.urlsplit(links.get("rest", "/")).path)
    get(admin, "rest-media", "/wp-json/wp/v2/media?context=edit", headers=auth)
    get(admin, "plugin-settings-again", "/wp-admin/options-general.php?page=zq-notes")

    bad = [r for r in results if not r[2]]
    with open(os.path.join(out, "index.tsv"), "w") as f:
        for fname, st, ok in results:
            f.write("%s\t%d\t%s\n" % (fname, st, "ok" if ok else "unexpected"))
    print("requests: %d, unexpected status: %d" % (len(results), len(bad)))
    return 0 if not bad else 1


def compare(ref, out):
    names = sorted(n for n in os.listdir(ref) if re.match(r"^\d\d-", n))
    same, differ = 0, []
    for n in names:
        a = open(os.path.join(ref, n), encoding="utf-8", errors="replace").read()
        p = os.path.join(out, n)
        b = open(p, encoding="utf-8", errors="replace").read() if os.path.exists(p) else None
        if a == b:
            same += 1
            continue
        differ.append(n)
        if b is None:
            print("  %s: missing" % n)
            continue
        al, bl = a.splitlines(), b.splitlines()
        i = next((k for k in range(min(len(al), len(bl))) if al[k] != bl[k]), min(len(al), len(bl)))
        print("  %s differs at line %d:\n    plain: %s\n    this:  %s" % (n, i + 1, (al[i] if i < len(al) else "(end)")[:160],
                                                                        (bl[i] if i < len(bl) else "(end)")[:160]))
    extra = sorted(set(x for x in os.listdir(out) if re.match(r"^\d\d-", x)) - set(names))
    print("identical: %d of %d%s" % (same, len(names), (", %d more than the reference" % len(extra)) if extra else ""))
    return 0 if same == len(names) and not extra else 1


if __name__ == "__main__":
    if sys.argv[1] == "run":
        sys.exit(run(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]))
    sys.exit(compare(sys.argv[2], sys.argv[3]))
