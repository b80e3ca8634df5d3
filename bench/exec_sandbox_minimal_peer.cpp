// The start-up floor of the sandbox worker: a program that starts SpiderMonkey 102 as the worker
// does (engine, one context with its self-hosted code, a global with the standard classes),
// evaluates `6*7`, prints the value and exits. Nothing of zorv is linked.
#include <cstdio>

#include <jsapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Realm.h>
#include <js/SourceText.h>

int main() {
  static const JSClass global_class = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};
  if (!JS_Init()) return 1;
  JSContext* cx = JS_NewContext(256u << 20);
  if (!cx || !JS::InitSelfHostedCode(cx)) return 1;
  int code = 1;
  {
    JS::RealmOptions options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &global_class, nullptr,
                                                   JS::FireOnNewGlobalHook, options));
    if (global) {
      JSAutoRealm realm(cx, global);
      JS::CompileOptions compile(cx);
      compile.setFileAndLine("script", 1);
      JS::SourceText<mozilla::Utf8Unit> source;
      JS::RootedValue value(cx);
      static const char kScript[] = "6*7";
      if (JS::InitRealmStandardClasses(cx) &&
          source.init(cx, kScript, sizeof kScript - 1, JS::SourceOwnership::Borrowed) &&
          JS::Evaluate(cx, compile, source, &value)) {
        std::printf("%g\n", value.toNumber());
        code = 0;
      }
    }
  }
  JS_DestroyContext(cx);
  JS_ShutDown();
  return code;
}
