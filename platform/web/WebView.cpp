/*
 * Puts a WebKitGTK view behind the platform's own view type. Each view gets its own ephemeral web
 * context and content manager, so cookies, user scripts and message handlers are not shared
 * between views. WebKit's signals arrive in static functions that turn them into delegate calls,
 * while a few flags in Engine let separate signals of one load be read together: a time limit
 * shows up as a cancelled load, and a failed load still reports that it finished. Asynchronous
 * calls carry their completion through the C interface as a heap object which the callback takes
 * back and frees.
 */
#include "platform/web/WebView.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/gtk/GtkWindowHost.hpp"
#include "platform/web/WebMessageBody.hpp"

namespace platform {

// Holds the native side of one view. The references to context and content are owned here and
// dropped in the view's destructor.
struct WebView::Engine {
  WebView* owner = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;  // the native view holds the reference
  GtkWidget* offscreen = nullptr;  // headless host only
  // Read once at creation, before a custom agent can be set, so it stays the engine's own.
  std::string engineUserAgent;
  // Its address is the data of a connected signal, so it must stay put and outlive that
  // connection.
  struct Handler {
    Engine* engine;
    std::string name;
    std::function<void(const WebScriptMessage&)> handle;
    gulong signal = 0;
  };
  std::map<std::string, std::unique_ptr<Handler>> handlers;
  // The load under way: its time limit and what happened to it so far.
  guint timer = 0;
  // Set by the timer just before it stops the load, so that loadFailed can tell a time limit from
  // an ordinary cancel.
  bool timedOut = false;
  // Set by both failure signals and cleared when a load starts; while set, the finish event is not
  // passed on.
  bool failed = false;
  // Kept from the latest load() so that a retry after a trusted certificate gets the same limit.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // Answers that come back after the view went away find it gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  void stopTimer() {
    // Zero means no timer. The id is cleared after removal because GLib complains about removing a
    // source that no longer exists.
    if (timer) g_source_remove(timer);
    timer = 0;
  }
};

namespace {

// Converts a script value, giving nothing for undefined, null and whatever has no JSON form. The
// object {a: 1, b: null} comes out with a alone, because the JSON step drops null members.
std::optional<PropertyList> valueOf(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return std::nullopt;
  // Strings are taken directly and skip the trip through JSON text and its parser.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    PropertyList out{std::string(text ? text : "")};
    g_free(text);
    return out;
  }
  char* json = jsc_value_to_json(value, 0);
  if (!json) return std::nullopt;
  auto out = webMessageBodyFromJSON(json);
  g_free(json);
  return out;
}

// Only cancellation gets a code of the platform's own. Other errors keep their GLib code, without
// the domain it belongs to.
WebError errorOf(const GError* error) {
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    return {WebError::cancelled, "cancelled"};
  return {error->code, error->message ? error->message : ""};
}

// A WebKit decision answered once through a handler; one dropped unanswered is ignored.
struct Decision {
  WebKitPolicyDecision* decision;
  bool answered = false;
  // The signal only lends the decision, and the delegate may answer long after the handler has
  // returned, so a reference is held.
  explicit Decision(WebKitPolicyDecision* d) : decision(WEBKIT_POLICY_DECISION(g_object_ref(d))) {}
  ~Decision() {
    if (!answered) webkit_policy_decision_ignore(decision);
    g_object_unref(decision);
  }
  // The first answer counts; later ones return without touching the decision.
  void answer(bool allow) {
    if (answered) return;
    answered = true;
    if (allow)
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
  }
};

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebView*>(data);
  auto delegate = self->navigationDelegate().lock();
  // With no delegate, FALSE leaves the choice to WebKit's default handling.
  if (!delegate) return FALSE;
  // Shared because std::function copies its captures. When the last copy goes without an answer,
  // the destructor of Decision ignores the request.
  auto held = std::make_shared<Decision>(decision);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    WebNavigationResponse r;
    const char* uri = webkit_uri_response_get_uri(response);
    r.urlString = uri ? uri : "";
    r.statusCode = webkit_uri_response_get_status_code(response);
    delegate->decidePolicyForNavigationResponse(*self, r, [held](WebNavigationResponsePolicy policy) {
      held->answer(policy == WebNavigationResponsePolicy::allow);
    });
    // TRUE tells WebKit that the decision is being handled, even if the answer is still to come.
    return TRUE;
  }
  // Both remaining types, a navigation and a request for a new window, carry a navigation
  // decision, so one path serves them.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebNavigationAction a;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  a.urlString = uri ? uri : "";
  a.url = URL::parse(a.urlString);
  a.userGesture = webkit_navigation_action_is_user_gesture(action);
  delegate->decidePolicyForNavigationAction(*self, a, [held](WebNavigationActionPolicy policy) {
    held->answer(policy == WebNavigationActionPolicy::allow);
  });
  return TRUE;
}

}  // namespace

// Signal handlers that reach the view's private state.
struct WebViewSignals {
  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebView*>(data);
    auto& e = *self->engine_;
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        e.failed = false;
        break;
      case WEBKIT_LOAD_COMMITTED:
        // The time limit covers the wait until content begins to arrive, not the rest of the page.
        e.stopTimer();
        break;
      case WEBKIT_LOAD_FINISHED:
        e.stopTimer();
        e.timedOut = false;
        // WebKitGTK also finishes a load that failed; that one has had its failure.
        if (!e.failed)
          if (auto delegate = self->delegate_.lock()) delegate->didFinishNavigation(*self);
        break;
      default:
        break;
    }
  }

  // Sorts a failure by how far the load had come: before the commit it is provisional, afterwards
  // it is a failure of the page already showing.
  static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent event, const char*, GError* error, gpointer data) {
    auto* self = static_cast<WebView*>(data);
    auto& e = *self->engine_;
    e.stopTimer();
    e.failed = true;
    WebError reported = errorOf(error);
    bool provisional = event != WEBKIT_LOAD_COMMITTED;
    // Stopping the load from the timer reaches this point as a cancellation. Both conditions are
    // needed: a cancel without the flag came from elsewhere, and another error with the flag set
    // is reported as itself.
    if (e.timedOut && reported.code == WebError::cancelled) {
      reported = {WebError::timedOut, "The request timed out."};
      provisional = true;
    }
    e.timedOut = false;
    if (auto delegate = self->delegate_.lock()) {
      if (provisional)
        delegate->didFailProvisionalNavigation(*self, reported);
      else
        delegate->didFailNavigation(*self, reported);
    }
    return TRUE;  // no error page
  }

  // Asks the delegate whether to trust a certificate that WebKit rejected. The failed load is not
  // resumed: a yes records an exception for the host and loads the address again, a no is reported
  // as a provisional failure.
  static gboolean tlsErrors(WebKitWebView*, const char* failingURI, GTlsCertificate* certificate, GTlsCertificateFlags,
                            gpointer data) {
    auto* self = static_cast<WebView*>(data);
    auto& e = *self->engine_;
    // The delegate may take its time to answer, and the old limit must not run out meanwhile. A
    // retry starts its own timer.
    e.stopTimer();
    e.failed = true;
    WebServerTrustChallenge challenge;
    const std::string uri = failingURI ? failingURI : "";
    if (auto url = URL::parse(uri)) {
      challenge.host = url->host().value_or("");
      // Without a port in the address, https gives 443 and any other scheme 80.
      challenge.port = url->port().value_or(url->scheme() == "https" ? 443 : 80);
    }
    // Goes from the server's certificate up through its issuers, so the chain is ordered leaf
    // first. Each is passed on as DER bytes, and g_object_get returns an array that has to be
    // released.
    for (GTlsCertificate* c = certificate; c; c = g_tls_certificate_get_issuer(c)) {
      GByteArray* der = nullptr;
      g_object_get(c, "certificate", &der, nullptr);
      if (der) {
        challenge.certificateChain.emplace_back(der->data, der->data + der->len);
        g_byte_array_unref(der);
      }
    }
    // The answer may come from any thread and at most once counts; none is a refusal.
    struct Answer {
      // Expires when the view's Engine is destroyed, which is how a late answer learns that the
      // view pointer may no longer be used.
      std::weak_ptr<bool> alive;
      WebView* view;
      GTlsCertificate* certificate;
      std::string uri, host;
      std::atomic<bool> given{false};
      void give(bool trust) {
        // The exchange is atomic, so of two answers racing on different threads exactly one goes
        // on.
        if (given.exchange(true)) return;
        // The queued block needs a reference of its own, since this Answer may be destroyed before
        // the block runs. The block drops it at its end, whether or not the view still exists.
        g_object_ref(certificate);
        // Members are copied into the block instead of capturing this, because the destructor
        // calls give() too.
        DispatchQueue::main()->async([alive = alive, view = view, certificate = certificate, uri = uri, host = host,
                                      trust] {
          if (alive.lock()) {
            if (trust) {
              // The exception is stored in this view's context and has to be there before the load
              // below, which would otherwise fail on the same certificate.
              webkit_web_context_allow_tls_certificate_for_host(view->engine_->context, certificate, host.c_str());
              view->load(*URL::parse(uri), view->engine_->timeout);
            } else if (auto delegate = view->delegate_.lock()) {
              delegate->didFailProvisionalNavigation(
                  *view, {WebError::serverCertificateUntrusted, "The certificate for this server is invalid."});
            }
          }
          g_object_unref(certificate);
        });
      }
      // Runs when the last copy of the delegate's callback is dropped. If an answer was given, the
      // call here does nothing.
      ~Answer() {
        give(false);
        g_object_unref(certificate);
      }
    };
    auto answer = std::make_shared<Answer>();
    answer->alive = e.alive;
    answer->view = self;
    answer->certificate = G_TLS_CERTIFICATE(g_object_ref(certificate));
    answer->uri = uri;
    answer->host = challenge.host;
    auto delegate = self->delegate_.lock();
    // Refuses at once when there is nobody to ask or no host to make an exception for. It also
    // ensures that the address parses, which the retry in give() relies on when it dereferences
    // the result.
    if (!delegate || challenge.host.empty() || !URL::parse(uri)) {
      answer->give(false);
      return TRUE;
    }
    delegate->didReceiveServerTrustChallenge(*self, challenge, [answer](bool trust) { answer->give(trust); });
    return TRUE;
  }

  // No dialog and no credential: the page gets the server's answer (a 401 page, say).
  static gboolean authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
    webkit_authentication_request_authenticate(request, nullptr);
    return TRUE;
  }

  static gboolean timedOut(gpointer data) {
    auto* self = static_cast<WebView*>(data);
    auto& e = *self->engine_;
    // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first. Otherwise
    // stopTimer(), reached through the failure signal, would remove it a second time.
    e.timer = 0;
    // Has to be set before the load is stopped, because the resulting failure signal reads it.
    e.timedOut = true;
    webkit_web_view_stop_loading(e.view);
    return G_SOURCE_REMOVE;
  }

  static void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* handler = static_cast<WebView::Engine::Handler*>(data);
    WebScriptMessage message{handler->name, valueOf(webkit_javascript_result_get_js_value(result))};
    // The handler may remove itself while it runs.
    auto handle = handler->handle;
    if (handle) handle(message);
  }
};

std::weak_ptr<WebNavigationDelegate> WebView::navigationDelegate() const { return delegate_; }

// Returns null when GTK cannot be initialised, for instance without a display.
std::shared_ptr<WebView> WebView::create(Rect frame) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  auto engine = std::make_unique<Engine>();
  engine->context = webkit_web_context_new_ephemeral();
  // With the FAIL policy a bad certificate stops the load and raises the signal that tlsErrors()
  // handles; under the ignore policy the page would simply load.
  webkit_website_data_manager_set_tls_errors_policy(webkit_web_context_get_website_data_manager(engine->context),
                                                    WEBKIT_TLS_ERRORS_POLICY_FAIL);
  engine->content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", engine->context,
                                            "user-content-manager", engine->content, nullptr));
  // A new widget has a floating reference. Sinking it makes it an owned one, which the native
  // view's shared pointer later releases.
  g_object_ref_sink(view);
  engine->view = view;
  engine->engineUserAgent = webkit_settings_get_user_agent(webkit_web_view_get_settings(view));
  return std::shared_ptr<WebView>(new WebView(frame, std::move(engine)));
}

// The base class is initialised first, so engine->view is read while the pointer still holds the
// engine, before it moves into engine_.
WebView::WebView(Rect frame, std::unique_ptr<Engine> engine)
    : NativeView(frame, std::shared_ptr<void>(engine->view, g_object_unref)), engine_(std::move(engine)) {
  auto& e = *engine_;
  e.owner = this;
  g_signal_connect(e.view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(e.view, "load-changed", G_CALLBACK(WebViewSignals::loadChanged), this);
  g_signal_connect(e.view, "load-failed", G_CALLBACK(WebViewSignals::loadFailed), this);
  g_signal_connect(e.view, "load-failed-with-tls-errors", G_CALLBACK(WebViewSignals::tlsErrors), this);
  g_signal_connect(e.view, "authenticate", G_CALLBACK(WebViewSignals::authenticate), this);
  // The live host places the widget in its window; anywhere else it needs a window of its own
  // for pages to lay out and run.
  if (!dynamic_cast<GtkWindowHost*>(&Application::shared().host())) {
    e.offscreen = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(e.offscreen), GTK_WIDGET(e.view));
    // Gives the offscreen window its size before it is shown. The argument is merely passed to the
    // base class; the size used comes from frame().
    frameDidChange(frame.size);
    gtk_widget_show_all(e.offscreen);
  }
}

// The order matters. Signals are disconnected before the load is stopped, so that the resulting
// failure does not call into a view being destroyed, and the message handlers are removed while
// the content manager is still referenced.
WebView::~WebView() {
  auto& e = *engine_;
  *e.alive = false;
  e.stopTimer();
  g_signal_handlers_disconnect_by_data(e.view, this);
  removeAllScriptMessageHandlers();
  webkit_web_view_stop_loading(e.view);
  // The live host lets go of the widget once the view has left its window.
  if (e.offscreen) gtk_widget_destroy(e.offscreen);
  g_object_unref(e.content);
  g_object_unref(e.context);
}

void WebView::frameDidChange(Size oldSize) {
  NativeView::frameDidChange(oldSize);
  auto& e = *engine_;
  if (!e.offscreen) return;
  // GTK wants sizes of at least one pixel. Fractions are cut off, so 320.7 by 0.4 becomes 320 by
  // 1.
  const int width = std::max(1, static_cast<int>(frame().width()));
  const int height = std::max(1, static_cast<int>(frame().height()));
  gtk_widget_set_size_request(GTK_WIDGET(e.view), width, height);
  gtk_window_resize(GTK_WINDOW(e.offscreen), width, height);
}

// Gives the engine's own agent even while a custom one is in use.
std::string WebView::userAgent() const { return engine_->engineUserAgent; }

void WebView::setCustomUserAgent(const std::string& userAgent) {
  customUserAgent_ = userAgent;
  // A null agent makes WebKit go back to its default, so an empty string undoes an earlier custom
  // one.
  webkit_settings_set_user_agent(webkit_web_view_get_settings(engine_->view),
                                 userAgent.empty() ? nullptr : userAgent.c_str());
}

bool WebView::allowsContentJavaScript() const {
  return webkit_settings_get_enable_javascript_markup(webkit_web_view_get_settings(engine_->view));
}

// Governs scripts in the page's own markup, which WebKit strips while parsing. Scripts run through
// evaluateJavaScript() still work.
void WebView::setAllowsContentJavaScript(bool allowed) {
  webkit_settings_set_enable_javascript_markup(webkit_web_view_get_settings(engine_->view), allowed);
}

void WebView::addUserScript(const std::string& source, UserScriptInjectionTime injectionTime, bool forMainFrameOnly) {
  // The two null lists at the end set no allowed or blocked addresses, so the script applies to
  // pages of any address.
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), forMainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      injectionTime == UserScriptInjectionTime::atDocumentStart ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                                                : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(engine_->content, script);
  // The content manager keeps its own reference, so the one from creation is released.
  webkit_user_script_unref(script);
}

void WebView::removeAllUserScripts() { webkit_user_content_manager_remove_all_scripts(engine_->content); }

bool WebView::addScriptMessageHandler(const std::string& name, std::function<void(const WebScriptMessage&)> handler) {
  auto& e = *engine_;
  // A name can be taken once. A second handler for it is refused and the first stays in place.
  if (e.handlers.count(name)) return false;
  auto entry = std::make_unique<Engine::Handler>(Engine::Handler{&e, name, std::move(handler)});
  // Connected before registering, so that no message finds the handler without its signal.
  entry->signal = g_signal_connect(e.content, ("script-message-received::" + name).c_str(),
                                   G_CALLBACK(WebViewSignals::scriptMessage), entry.get());
  if (!webkit_user_content_manager_register_script_message_handler(e.content, name.c_str())) {
    // The entry is freed on return, so the signal that points to it has to go first.
    g_signal_handler_disconnect(e.content, entry->signal);
    return false;
  }
  // Moves only the owning pointer; the Handler stays at the address given to the signal.
  e.handlers[name] = std::move(entry);
  return true;
}

void WebView::removeScriptMessageHandler(const std::string& name) {
  auto& e = *engine_;
  auto it = e.handlers.find(name);
  if (it == e.handlers.end()) return;
  webkit_user_content_manager_unregister_script_message_handler(e.content, name.c_str());
  // Disconnected before the entry is erased, because the signal's data is that entry.
  g_signal_handler_disconnect(e.content, it->second->signal);
  // A handler that removes itself while it runs keeps its own copy of the function.
  e.handlers.erase(it);
}

void WebView::removeAllScriptMessageHandlers() {
  // The names are copied first, since each removal erases from the map and would invalidate an
  // iterator over it.
  std::vector<std::string> names;
  for (auto& [name, handler] : engine_->handlers) names.push_back(name);
  for (auto& name : names) removeScriptMessageHandler(name);
}

// Starts a load with a time limit, replacing any timer still running. Navigations that the page
// begins by itself do not pass through here and get no timer.
void WebView::load(const URL& url, std::chrono::milliseconds timeout) {
  auto& e = *engine_;
  e.stopTimer();
  e.timedOut = false;
  e.timeout = timeout;
  // A limit of zero or less becomes 1 ms, so -5 also times out almost at once and does not wrap to
  // a huge unsigned value.
  e.timer = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(1, timeout.count())), WebViewSignals::timedOut, this);
  webkit_web_view_load_uri(e.view, url.string().c_str());
}

void WebView::stopLoading() {
  // With the timer gone and timedOut unset, the failure that follows is reported as cancelled.
  engine_->stopTimer();
  webkit_web_view_stop_loading(engine_->view);
}

bool WebView::isLoading() const { return webkit_web_view_is_loading(engine_->view); }

void WebView::evaluateJavaScript(
    const std::string& script,
    std::function<void(std::optional<PropertyList> result, std::optional<WebError> error)> completionHandler) {
  using Completion = std::function<void(std::optional<PropertyList>, std::optional<WebError>)>;
  // A C callback carries a single pointer, so the function goes on the heap; the callback's
  // unique_ptr frees it.
  auto* completion = new Completion(std::move(completionHandler));
  webkit_web_view_evaluate_javascript(
      engine_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::optional<PropertyList> out;
        std::optional<WebError> failure;
        if (value) {
          out = valueOf(value);
          g_object_unref(value);
        } else {
          // A script that yields undefined or null still has a value here, so it completes with
          // neither result nor error. A missing value always produces an error, a default one if
          // WebKit gave none.
          failure = error ? WebError{error->code, error->message ? error->message : ""} : WebError{};
        }
        if (error) g_error_free(error);
        if (*completion) (*completion)(std::move(out), std::move(failure));
      },
      completion);
}

namespace {

// Goes through the view's own ephemeral context, so the cookie methods below see this view's
// cookies alone.
WebKitCookieManager* cookieManagerOf(WebKitWebContext* context) {
  return webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context));
}

}  // namespace

void WebView::getAllCookies(std::function<void(std::vector<WebCookie>)> completionHandler) {
  using Completion = std::function<void(std::vector<WebCookie>)>;
  webkit_cookie_manager_get_all_cookies(
      cookieManagerOf(engine_->context), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
        // The error is not requested. A failed query gives a null list, and the caller receives an
        // empty vector.
        GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
        std::vector<WebCookie> cookies;
        for (GList* item = list; item; item = item->next) {
          auto* c = static_cast<SoupCookie*>(item->data);
          auto text = [](const char* s) { return std::string(s ? s : ""); };
          WebCookie cookie;
          cookie.name = text(soup_cookie_get_name(c));
          cookie.value = text(soup_cookie_get_value(c));
          cookie.domain = text(soup_cookie_get_domain(c));
          cookie.path = text(soup_cookie_get_path(c));
          // A cookie without an expiry lasts for the session, and its expiresDate stays unset.
          if (GDateTime* expires = soup_cookie_get_expires(c))
            cookie.expiresDate = std::chrono::system_clock::time_point(std::chrono::seconds(g_date_time_to_unix(expires)));
          cookie.secure = soup_cookie_get_secure(c);
          cookie.httpOnly = soup_cookie_get_http_only(c);
          cookies.push_back(std::move(cookie));
        }
        // The list and its cookies belong to the caller. They are freed after the loop because the
        // texts and dates read there are borrowed from them.
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        if (*completion) (*completion)(std::move(cookies));
      },
      new Completion(std::move(completionHandler)));
}

void WebView::deleteCookie(const WebCookie& cookie, std::function<void()> completionHandler) {
  using Completion = std::function<void()>;
  SoupCookie* soup = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                     cookie.path.c_str(), -1);
  webkit_cookie_manager_delete_cookie(
      cookieManagerOf(engine_->context), soup, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
        // The outcome is discarded, so the completion says that the request has ended, not that a
        // cookie was deleted.
        webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
        if (*completion) (*completion)();
      },
      new Completion(std::move(completionHandler)));
  soup_cookie_free(soup);
}

void WebView::setCookie(const WebCookie& cookie, std::function<void()> completionHandler) {
  using Completion = std::function<void()>;
  // -1 makes a session cookie. With a date, the whole seconds left are used: 90.5 s gives 90, an
  // hour ago gives -3600 and is raised to 0, which expires at once, and far dates stop at
  // INT32_MAX.
  int maxAge = -1;
  if (cookie.expiresDate) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*cookie.expiresDate - std::chrono::system_clock::now());
    maxAge = static_cast<int>(std::clamp<long long>(left.count(), 0, INT32_MAX));
  }
  // An empty path becomes "/", so the cookie applies to the whole host.
  SoupCookie* soup = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                     cookie.path.empty() ? "/" : cookie.path.c_str(), maxAge);
  soup_cookie_set_secure(soup, cookie.secure);
  soup_cookie_set_http_only(soup, cookie.httpOnly);
  webkit_cookie_manager_add_cookie(
      cookieManagerOf(engine_->context), soup, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
        // Finishes the call without asking for an error; the completion runs whether or not the
        // cookie was stored.
        webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
        if (*completion) (*completion)();
      },
      new Completion(std::move(completionHandler)));
  soup_cookie_free(soup);
}

}  // namespace platform
