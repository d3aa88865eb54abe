// The page-side framework, injected into every webview of the main window.
//
// Native calls go through a script message handler that exists only in an isolated script world,
// so no page script, and no script of any frame, can reach it directly. The top frame's main world
// gets a small shim, window.__TOVISK_IPC__, that posts its calls to its own window; the isolated
// world accepts only messages whose source is that same window (a frame of another origin cannot
// post as the top window), forwards them natively and posts the answer back.
//
// Event listeners live in the page, in this shim: the shell delivers an event by evaluating a call
// of the shim's hidden __deliverEvent with the event as JSON. A page can call that itself, but only
// to raise events in its own document.
#pragma once

namespace tovisk::platform::gtk {

inline constexpr const char* kIpcWorld = "tovisk-ipc";
inline constexpr const char* kIpcHandler = "toviskIpc";

inline constexpr const char* kMainWorldShim = R"JS((function(){
if(window.__TOVISK_IPC__){return;}
var seq=0,pending={};
window.addEventListener("message",function(e){
if(e.source!==window){return;}var d=e.data;
if(!d||typeof d!=="object"||d.__toviskIpc!=="reply"||!pending[d.id]){return;}
var p=pending[d.id];delete pending[d.id];
if(d.ok){p.resolve(d.value===undefined?null:d.value);}else{p.reject(String(d.error));}
});
function invoke(cmd,args){
return new Promise(function(resolve,reject){
var payload;
try{payload=JSON.stringify(args===undefined||args===null?{}:args);}catch(e){reject(String(e&&e.message||e));return;}
if(payload===undefined||payload.charAt(0)!=="{"){reject("arguments must be an object");return;}
var id=++seq;pending[id]={resolve:resolve,reject:reject};
window.postMessage({__toviskIpc:"call",id:id,cmd:String(cmd),args:payload},"*");
});
}
function fn(name){return function(){return invoke(name,{});};}
var listeners=new Map();
function unlisten(event,handler){
return invoke("event:unlisten",{event:event}).then(function(){
var list=listeners.get(event);if(!list){return null;}
var i=list.indexOf(handler);if(i>=0){list.splice(i,1);}
if(!list.length){listeners.delete(event);}
return null;
});
}
function listen(event,handler){
if(typeof handler!=="function"){return Promise.reject("handler must be a function");}
return invoke("event:listen",{event:event}).then(function(){
var list=listeners.get(event);if(!list){list=[];listeners.set(event,list);}
list.push(handler);
return function(){return unlisten(event,handler);};
});
}
function deliverEvent(m){
if(!m||typeof m!=="object"){return;}
var list=listeners.get(m.event);if(!list){return;}
var e=Object.freeze({event:m.event,payload:m.payload,source:m.source});
list.slice().forEach(function(h){try{h(e);}catch(err){setTimeout(function(){throw err;},0);}});
}
var api={
invoke:invoke,
window:Object.freeze({minimize:fn("window:minimize"),toggleMaximize:fn("window:toggle_maximize"),
startDragging:fn("window:start_dragging"),close:fn("window:close"),isMaximized:fn("window:is_maximized"),
isMinimized:fn("window:is_minimized"),isFullscreen:fn("window:is_fullscreen"),isFocused:fn("window:is_focused"),
isVisible:fn("window:is_visible"),title:fn("window:title"),scaleFactor:fn("window:scale_factor"),
innerSize:fn("window:inner_size"),outerSize:fn("window:outer_size"),innerPosition:fn("window:inner_position"),
outerPosition:fn("window:outer_position"),
setTitle:function(title){return invoke("window:set_title",{title:title});}}),
app:Object.freeze({getName:fn("app:name"),getVersion:fn("app:version"),getIdentifier:fn("app:identifier"),
getFrameworkVersion:fn("app:framework_version")}),
autostart:Object.freeze({enable:fn("autostart:enable"),disable:fn("autostart:disable"),isEnabled:fn("autostart:is_enabled")}),
notification:Object.freeze({isPermissionGranted:fn("notification:is_permission_granted"),
requestPermission:fn("notification:request_permission"),
sendNotification:function(o){if(typeof o==="string"){o={title:o};}
return invoke("notification:notify",o&&typeof o==="object"?{title:o.title,body:o.body}:{});}}),
event:Object.freeze({listen:listen,unlisten:unlisten,
emit:function(event,payload){return invoke("event:emit",{event:event,payload:payload});},
emitTo:function(target,event,payload){return invoke("event:emit_to",{target:target,event:event,payload:payload});}})
};
Object.defineProperty(api,"__deliverEvent",{value:deliverEvent,enumerable:false,writable:false,configurable:false});
Object.defineProperty(window,"__TOVISK_IPC__",{value:Object.freeze(api),configurable:false,enumerable:false,writable:false});
document.addEventListener("mousedown",function(e){
if(e.button!==0){return;}var t=e.target;
if(!t||typeof t.hasAttribute!=="function"||!t.hasAttribute("data-tovisk-drag-region")){return;}
e.preventDefault();
var w=window.__TOVISK_IPC__.window;
(e.detail===2?w.toggleMaximize():w.startDragging()).catch(function(){});
},true);
})();)JS";

inline constexpr const char* kIsolatedWorldRelay = R"JS((function(){
window.addEventListener("message",function(e){
if(e.source!==window){return;}var d=e.data;
if(!d||typeof d!=="object"||d.__toviskIpc!=="call"){return;}
function answer(ok,v){var m={__toviskIpc:"reply",id:d.id,ok:ok};if(ok){m.value=v;}else{m.error=v;}window.postMessage(m,"*");}
try{
window.webkit.messageHandlers.toviskIpc.postMessage({cmd:String(d.cmd),args:String(d.args)})
.then(function(v){answer(true,v);},function(err){answer(false,err&&err.message!==undefined?err.message:String(err));});
}catch(err){answer(false,String(err&&err.message||err));}
});
})();)JS";

}  // namespace tovisk::platform::gtk
