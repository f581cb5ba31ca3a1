// Evaluates one PHP expression in the calling thread's current request, for
// the embed-SAPI hosts (the threads test host and the benchmark host).
// Include after the engine's headers.
#pragma once

#include <string>

// The expression's value as a string; false and null become "<false>" and
// "<null>", a failed evaluation "<error>", a thrown exception (cleared here)
// "<exception>". `origin` names the code in the engine's messages.
inline std::string zq_embed_eval(const std::string &expr, const char *origin) {
    zval rv;
    ZVAL_UNDEF(&rv);
    std::string out = "<error>";
    zend_try {
        if (zend_eval_stringl(const_cast<char *>(expr.data()), expr.size(), &rv, origin) == SUCCESS) {
            if (Z_TYPE(rv) == IS_FALSE) out = "<false>";
            else if (Z_TYPE(rv) == IS_NULL) out = "<null>";
            else {
                zend_string *s = zval_get_string(&rv);
                out.assign(ZSTR_VAL(s), ZSTR_LEN(s));
                zend_string_release(s);
            }
        }
    } zend_end_try();
    zval_ptr_dtor(&rv);
    if (EG(exception)) {
        zend_clear_exception();
        out = "<exception>";
    }
    return out;
}
