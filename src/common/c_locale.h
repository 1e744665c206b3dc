// Numbers in the files the library writes and reads must not follow the
// host's locale: a host that set a decimal-comma locale would otherwise get
// transforms files that no reader understands. The scope switches only the
// calling thread, so hosts and other jobs are untouched.
#pragma once

#include <locale.h>

class CLocaleScope {
 public:
  CLocaleScope() {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    if (c_locale) previous_ = uselocale(c_locale);
  }
  ~CLocaleScope() {
    if (previous_) uselocale(previous_);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t previous_ = nullptr;
};
