// The console: every method of the host's channels from one page, with a
// log of calls, answers, latencies and the host's own calls.
(function () {
  'use strict';
  const { MethodChannel, EventChannel, HostApi, CustomValue, bridge } = window.zentrio;
  const vpn = new MethodChannel('com.zentrio.app/vpn');
  const update = new MethodChannel('com.zentrio.app/inAppUpdate');
  const links = new MethodChannel('com.zentrio.app/deep_link');
  const host = new MethodChannel('com.zentrio.app/host');
  // The published plug-ins the interface calls, as their macOS packages do.
  const device = new MethodChannel('dev.fluttercommunity.plus/device_info');
  const packageInfo = new MethodChannel('dev.fluttercommunity.plus/package_info');
  const connectivity = new MethodChannel('dev.fluttercommunity.plus/connectivity');
  const connectivityStatus = new EventChannel('dev.fluttercommunity.plus/connectivity_status');
  const paths = new HostApi('dev.flutter.pigeon.path_provider_foundation.PathProviderApi');
  const preferences = new HostApi('dev.flutter.pigeon.shared_preferences_foundation.LegacyUserDefaultsApi');
  const launcher = new HostApi('dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi');
  const screens = new MethodChannel('dev.leanflutter.plugins/screen_retriever');
  const share = new MethodChannel('dev.fluttercommunity.plus/share');
  const secure = new MethodChannel('plugins.it_nomads.com/flutter_secure_storage');
  const sqlite = new MethodChannel('com.tekartik.sqflite');
  const tray = new MethodChannel('tray_manager');
  const windowManager = new MethodChannel('window_manager');
  const webView = new MethodChannel('webview_window');
  const notices = new MethodChannel('dexterous.com/flutter/local_notifications');
  const firebaseCore = new HostApi('dev.flutter.pigeon.firebase_core_platform_interface.FirebaseCoreHostApi');
  const messaging = new MethodChannel('plugins.flutter.io/firebase_messaging');
  const analytics = new HostApi('dev.flutter.pigeon.firebase_analytics_platform_interface.FirebaseAnalyticsHostApi');
  const crashes = new HostApi('dev.flutter.pigeon.firebase_crashlytics_platform_interface.CrashlyticsHostApi');
  const $ = (id) => document.getElementById(id);
  // Keys whose values never appear in the log.
  const SECRET_KEYS = new Set(['token', 'value']);

  function plain(value) {
    if (value instanceof Map) return Object.fromEntries([...value].map(([k, v]) => [k, plain(v)]));
    if (Array.isArray(value)) return value.map(plain);
    if (typeof value === 'bigint') return value.toString();
    if (value instanceof CustomValue) return { type: value.type, value: plain(value.value) };
    return value;
  }
  function masked(args) {
    if (!args || typeof args !== 'object' || Array.isArray(args)) return args;
    const out = {};
    for (const [k, v] of Object.entries(args)) out[k] = SECRET_KEYS.has(k) && v ? '•••' : v;
    return out;
  }
  function logLine(text, kind) {
    const li = document.createElement('li');
    if (kind) li.className = kind;
    li.textContent = new Date().toLocaleTimeString() + '  ' + text;
    $('log').prepend(li);
    return li;
  }

  // Calls `method` and logs it with its answer and latency; resolves with
  // {value} | {error} | {notImplemented}.
  function call(channel, method, args) {
    return logged(method, args, () => channel.invokeMethod(method, args));
  }
  // The same for a generated API's method, whose arguments are a list.
  function callApi(api, method, args) {
    return logged(method, args, () => api.call(method, args));
  }
  // A stored secret read back: the log says whether there was one, never
  // what it is.
  function callSecret(channel, method, args) {
    return logged(method, args, async () => {
      const secret = await channel.invokeMethod(method, args);
      return secret === null ? null : '•••';
    });
  }
  async function logged(method, args, invoke) {
    const started = performance.now();
    let outcome;
    try {
      outcome = { value: plain(await invoke()) };
    } catch (e) {
      outcome = e && e.notImplemented ? { notImplemented: true }
                                       : { error: { code: e.code, message: e.message, details: plain(e.details) } };
    }
    const ms = Math.round(performance.now() - started);
    const shown = 'value' in outcome ? JSON.stringify(outcome.value)
      : outcome.notImplemented ? 'not implemented'
      : 'error ' + outcome.error.code + ': ' + (outcome.error.message ?? '');
    const argsText = args === undefined || args === null ? '' : ' ' + JSON.stringify(plain(masked(args)));
    logLine(method + argsText + ' → ' + shown + ' (' + ms + ' ms)', 'error' in outcome ? 'error' : '');
    return outcome;
  }

  // Text fields: empty ones are left out, as an absent setting.
  function fields(...ids) {
    const out = {};
    for (const id of ids) if ($(id).value !== '') out[id] = $(id).value;
    return out;
  }

  // ---- Status ----
  let lastStatus;
  async function refreshStatus() {
    let status = 'unknown';
    try {
      const up = await vpn.invokeMethod('get_status', null);
      if (up === true) status = 'connected';
      else if (up === false) status = 'disconnected';
    } catch (e) { /* unknown */ }
    const pill = $('status');
    pill.textContent = status;
    pill.className = 'pill ' + status;
    if (status !== lastStatus) {
      lastStatus = status;
      logLine('status: ' + status, 'event');
      // One line in the host's log per change, so that a log reader sees
      // what the console shows.
      vpn.invokeMethod('print', { message: 'console status: ' + status }).catch(() => {});
    }
  }

  // ---- The host's calls ----
  vpn.setMethodCallHandler(async (method) => {
    logLine('host called ' + method, 'event');
    return null;
  });
  links.setMethodCallHandler(async (method, link) => {
    logLine('universal link ' + link, 'event');
    return null;
  });
  for (const [name, channel] of [['tray', tray], ['window', windowManager], ['notification', notices],
                               ['web view', webView]]) {
    channel.setMethodCallHandler(async (method, args) => {
      logLine(name + ' event ' + method + (args ? ' ' + JSON.stringify(plain(args)) : ''), 'event');
      // A web page's prompt is left to another interface that answers it.
      if (method === 'runJavaScriptTextInputPanelWithPrompt') throw { notImplemented: true };
      return null;
    });
  }

  // ---- Buttons ----
  const on = (id, f) => $(id).addEventListener('click', f);
  on('access', () => call(vpn, 'access'));
  on('init', () => call(vpn, 'init', {
    app: $('deviceApp').value, device_name: $('deviceName').value, device_brand: $('deviceBrand').value,
    device_model: $('deviceModel').value, device_os_version: $('deviceOsVersion').value }));
  on('on', async () => {
    const args = { tlsMode: $('tlsMode').value, dnsMode: $('dnsMode').value };
    if ($('useProxy').checked) args.useProxy = 'true';
    await call(vpn, 'on', args);
    refreshStatus();
  });
  on('off', async () => { await call(vpn, 'off'); refreshStatus(); });
  on('set_hive', () => call(vpn, 'set_hive', fields('ip', 'port', 'hive', 'dnsProtocol',
    'uploadSpeedLimit', 'downloadSpeedLimit', 'ipv6Enable')));
  on('set_token', () => call(vpn, 'set_token', fields('app', 'uid', 'token', 'device', 'version')));
  on('set_force_routing', () => call(vpn, 'set_force_routing', { state: $('state').value }));
  on('set_rules', () => call(vpn, 'set_rules', fields('rules')));
  on('set_cidr_rules', () => call(vpn, 'set_cidr_rules', fields('cidrRules')));
  on('tunnel_property', () => call(vpn, 'tunnel_property', { key: $('key').value }));
  on('get_tunnel_version', () => call(vpn, 'get_tunnel_version'));
  on('get_stun_ip', async () => {
    const args = { server: $('stunServer').value, port: $('stunPort').value };
    if ($('preferIpv6').checked) args.prefer_ipv6 = 'true';
    const outcome = await call(vpn, 'get_stun_ip', args);
    $('stunReply').textContent = JSON.stringify(outcome.value ?? outcome.error ?? outcome, null, 1);
  });
  on('repair_network', () => call(vpn, 'repair_network'));
  on('inAppUpdate', () => call(update, 'inAppUpdate', { installerPath: $('installerPath').value }));
  on('deviceInfo', () => call(device, 'getDeviceInfo'));
  on('packageInfo', () => call(packageInfo, 'getAll'));
  on('connectivityCheck', () => call(connectivity, 'check'));
  on('supportFolder', () => callApi(paths, 'getDirectoryPath', [new CustomValue(129, 1)]));
  // The package keeps the application's preferences under this prefix.
  on('prefSet', () => callApi(preferences, 'setValue', ['flutter.' + $('prefKey').value, $('prefValue').value]));
  on('prefGetAll', () => callApi(preferences, 'getAll', ['flutter.', null]));
  on('canLaunch', () => callApi(launcher, 'canLaunchUrl', [$('launchUrl').value]));
  on('launch', () => callApi(launcher, 'launchUrl', [$('launchUrl').value]));
  on('shareText', () => call(share, 'share', { text: $('shareContent').value, subject: 'Zentrio console' }));
  on('shareFile', () => call(share, 'share', { paths: [$('shareContent').value] }));
  // A database in memory, asked which SQLite serves it.
  on('sqlite', async () => {
    const opened = await call(sqlite, 'openDatabase', { path: ':memory:', singleInstance: false });
    if (!opened.value) return;
    const id = opened.value.id;
    await call(sqlite, 'query', { id, sql: 'SELECT sqlite_version() AS version, ? AS asked', arguments: ['console'] });
    await call(sqlite, 'closeDatabase', { id });
  });
  on('displays', () => call(screens, 'getAllDisplays', { devicePixelRatio: window.devicePixelRatio }));
  // The console's own tray icon, drawn here, with a small menu.
  on('trayShow', async () => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 32;
    const g = canvas.getContext('2d');
    g.fillStyle = '#2b6cb0';
    g.beginPath();
    g.arc(16, 16, 14, 0, 2 * Math.PI);
    g.fill();
    const base64Icon = canvas.toDataURL('image/png').split(',')[1];
    await call(tray, 'setIcon', { id: 'console', iconPath: '', base64Icon, isTemplate: false, iconPosition: 'left', iconSize: 18 });
    await call(tray, 'setToolTip', { toolTip: 'Zentrio console' });
    await call(tray, 'setContextMenu', { menu: { items: [
      { id: 1, type: 'normal', label: 'Console entry', disabled: false },
      { id: 2, type: 'checkbox', label: 'Console check', checked: true, disabled: false },
    ] } });
  });
  on('trayRemove', () => call(tray, 'destroy'));
  on('windowBounds', () => call(windowManager, 'getBounds', { devicePixelRatio: window.devicePixelRatio }));
  on('windowTitle', async () => {
    await call(windowManager, 'setTitle', { title: $('windowTitleText').value });
    await call(windowManager, 'getTitle');
  });
  // A web page in a window of its own; its page may post to "console".
  let webViewId = null;
  on('webViewOpen', async () => {
    const created = await call(webView, 'create', { windowWidth: 800, windowHeight: 600, title: 'Zentrio web view' });
    if (!('value' in created)) return;
    webViewId = created.value;
    await call(webView, 'registerJavaScripInterface', { viewId: webViewId, name: 'console' });
    await call(webView, 'launch', { viewId: webViewId, url: $('webViewUrl').value });
  });
  on('webViewEval', () => call(webView, 'evaluateJavaScript',
                               { viewId: webViewId, javaScriptString: $('webViewScript').value }));
  on('webViewClose', () => call(webView, 'close', { viewId: webViewId }));
  on('notify', async () => {
    await call(notices, 'initialize', {
      requestAlertPermission: true, requestSoundPermission: false, requestBadgePermission: false,
      requestProvisionalPermission: false, requestCriticalPermission: false,
      notificationCategories: [] });
    await call(notices, 'show', { id: 1, title: 'Zentrio console', body: $('noticeBody').value, payload: 'console' });
    await call(notices, 'getActiveNotifications');
  });
  on('firebase', async () => {
    await callApi(firebaseCore, 'initializeCore', null);
    await call(messaging, 'Messaging#getAPNSToken', { appName: '[DEFAULT]' });
  });
  on('analytics', async () => {
    await callApi(analytics, 'logEvent', [{ eventName: 'console_open', parameters: { panel: 'platform' } }]);
    await callApi(analytics, 'getAppInstanceId', null);
  });
  on('crashReports', async () => {
    await callApi(crashes, 'didCrashOnPreviousExecution', null);
    await callApi(crashes, 'checkForUnsentReports', null);
  });
  const secretKey = () => ({ key: $('secretKey').value, options: {} });
  on('secretWrite', () => call(secure, 'write', { ...secretKey(), value: $('secretValue').value }));
  on('secretRead', () => callSecret(secure, 'read', secretKey()));
  on('secretDelete', () => call(secure, 'delete', secretKey()));
  $('watchConnectivity').addEventListener('change', async (e) => {
    if (!e.target.checked) {
      connectivityStatus.cancel().then(() => logLine('connectivity: stopped watching', 'event'),
                                       (err) => logLine('connectivity: ' + (err.code ?? err), 'error'));
      return;
    }
    try {
      await connectivityStatus.listen(null, {
        onEvent: (kinds) => logLine('connectivity event ' + JSON.stringify(plain(kinds)), 'event'),
        onError: (err) => logLine('connectivity error ' + err.code, 'error'),
      });
    } catch (err) {
      e.target.checked = false;
      logLine('connectivity: ' + (err.notImplemented ? 'not implemented' : err.code), 'error');
    }
  });

  // ---- Start ----
  bridge.onstate = (state) => { $('transport').textContent = bridge.transport + ' (' + state + ')'; };
  bridge.connect();
  $('transport').textContent = bridge.transport;
  host.invokeMethod('describe', null).then((info) => {
    const d = plain(info);
    $('backend').textContent = d.backend;
    $('deviceApp').value = d.app;
    $('deviceName').value = d.deviceName;
    $('deviceBrand').value = d.deviceBrand;
    $('deviceModel').value = d.deviceModel;
    $('deviceOsVersion').value = d.osVersion;
  }).catch(() => { $('backend').textContent = 'unknown'; });
  vpn.invokeMethod('print', { message: 'zentrio page loaded (' + bridge.transport + ')' }).catch(() => {});
  refreshStatus();
  setInterval(refreshStatus, 2000);
})();
