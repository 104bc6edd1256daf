// WebKitGTK: the shell's script message handler answers each posted text
  // with the reply text as the promise's value.
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[@HANDLER@];
  if (!channel) return;
  const post = (message) => channel.postMessage(JSON.stringify(message)).then(JSON.parse);
