// The benchmarks' interface: one channel call as it starts
// ("get_tunnel_version", which the host answers from its core library),
// its answer reported through "print", and then no call at all. Under the
// bare baseline it finds no host and stays quiet.
(function () {
  'use strict';
  const vpn = new zentrio.MethodChannel('com.zentrio.app/vpn');
  zentrio.bridge.connect();
  if (zentrio.bridge.transport !== 'window') return;
  vpn.invokeMethod('get_tunnel_version', null).then((version) => {
    document.getElementById('version').textContent = version;
    vpn.invokeMethod('print', { message: 'first answer: ' + version });
  });
})();
