/*
 * Splits a request target into views, decoding the path only when it holds a "%", and answers
 * "OPTIONS *" itself.
 */
#include "http/request_target.hpp"

namespace lumbra::http {

TargetStatus resolveTarget(std::string_view target, bool isConnect, std::string& storage,
                           ResolvedTarget& out) {
    url::Target t;
    if (!url::parseTarget(target, isConnect, t)) {
        return TargetStatus::Invalid;
    }
    out.form = t.form;
    out.rawQuery = t.rawQuery;
    out.authority = t.authority;
    if (t.rawPath.find('%') == std::string_view::npos) {
        out.path = t.rawPath;
        return TargetStatus::Ok;
    }
    if (!url::unescapePath(t.rawPath, storage)) {
        // Form, rawQuery and authority are already set here but path is not, so out is complete
        // only after Ok.
        return TargetStatus::BadEscape;
    }
    out.path = storage;
    return TargetStatus::Ok;
}

bool answerAsterisk(ResponseWriter& w, std::string_view method) {
    if (method != "OPTIONS") {
        return false;
    }
    w.header().set("Content-Length", "0");
    w.writeHeader(200);
    return true;
}

} // namespace lumbra::http
