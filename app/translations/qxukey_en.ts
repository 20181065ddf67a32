<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>qx::KeyOperations</name>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>您的PIN码输入错误次数已超限，USB KEY被锁定，<byte value="xd"/>
请联系发卡行</source>
        <translation>Too many wrong PIN entries: your USB KEY is locked.
Please contact your issuing bank.</translation>
    </message>
    <message>
        <source>您的PIN码输入有误，还有%1次机会，<byte value="xd"/>
请核对后重新输入</source>
        <translation>The PIN you entered is wrong. Tries left: %1.
Please check it and enter it again.</translation>
    </message>
    <message>
        <source>修改PIN码成功，请牢记您的PIN码</source>
        <translation>Your PIN has been changed. Please remember your new PIN.</translation>
    </message>
    <message>
        <source>修改PIN码已取消</source>
        <translation>The PIN change was cancelled.</translation>
    </message>
    <message>
        <source>原密码不正确，修改PIN码失败，USB KEY被锁定，请联系发卡行</source>
        <translation>The old PIN is wrong, so the PIN was not changed. Your USB KEY is locked; please contact your issuing bank.</translation>
    </message>
    <message>
        <source>原密码不正确，修改PIN码失败，您只可以再尝试[%1]次，若失败USB KEY将被锁定</source>
        <translation>The old PIN is wrong, so the PIN was not changed. You have only [%1] more try; if it fails, your USB KEY will be locked.</translation>
    </message>
    <message>
        <source>原密码不正确，修改PIN码失败，您还可以尝试[%1]次</source>
        <translation>The old PIN is wrong, so the PIN was not changed. You can try [%1] more times.</translation>
    </message>
    <message>
        <source>USB KEY被移除、密码锁定或未知异常，操作未能完成</source>
        <translation>The USB KEY was removed, its PIN is locked, or an unknown error occurred: the operation could not be completed.</translation>
    </message>
    <message>
        <source>修改USB KEY密码失败</source>
        <translation>The USB KEY&apos;s PIN could not be changed.</translation>
    </message>
</context>
<context>
    <name>qx::app::CCertViewDlg</name>
    <message>
        <source>版本</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>序列号</source>
        <translation>Serial number</translation>
    </message>
    <message>
        <source>签名算法</source>
        <translation>Signature algorithm</translation>
    </message>
    <message>
        <source>颁发者</source>
        <translation>Issuer</translation>
    </message>
    <message>
        <source>有效期从</source>
        <translation>Valid from</translation>
    </message>
    <message>
        <source>到</source>
        <translation>Valid to</translation>
    </message>
    <message>
        <source>使用者</source>
        <translation>Subject</translation>
    </message>
    <message>
        <source>公钥</source>
        <translation>Public key</translation>
    </message>
    <message>
        <source>[关键] </source>
        <translation>[Critical] </translation>
    </message>
    <message>
        <source>证书</source>
        <translation>Certificate</translation>
    </message>
    <message>
        <source>证书信息</source>
        <translation>Certificate information</translation>
    </message>
    <message>
        <source>颁发给：</source>
        <translation>Issued to:</translation>
    </message>
    <message>
        <source>颁发者：</source>
        <translation>Issued by:</translation>
    </message>
    <message>
        <source>有效期：</source>
        <translation>Valid:</translation>
    </message>
    <message>
        <source>从 %1 到 %2</source>
        <translation>from %1 to %2</translation>
    </message>
    <message>
        <source>序列号：</source>
        <translation>Serial number:</translation>
    </message>
    <message>
        <source>SHA-1 指纹：</source>
        <translation>SHA-1 fingerprint:</translation>
    </message>
    <message>
        <source>SHA-256 指纹：</source>
        <translation>SHA-256 fingerprint:</translation>
    </message>
    <message>
        <source>常规</source>
        <translation>General</translation>
    </message>
    <message>
        <source>字段</source>
        <translation>Field</translation>
    </message>
    <message>
        <source>值</source>
        <translation>Value</translation>
    </message>
    <message>
        <source>详细信息</source>
        <translation>Details</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>qx::app::CKeyInputDlg</name>
    <message>
        <source>*输入完成，按下“确认”键<byte value="xd"/>
*取消输入，按下“取消“键<byte value="xd"/>
*切换大小写字母及数字输入法，请按下“功能”键。</source>
        <translation>*When you have finished, press the &quot;Confirm&quot; key
*To cancel, press the &quot;Cancel&quot; key
*To switch between capitals, small letters and digits, press the &quot;Function&quot; key.</translation>
    </message>
    <message>
        <source>出厂默认PIN码请见USB KEY随附的说明书。</source>
        <translation>You will find the factory default PIN in the leaflet that came with your USB KEY.</translation>
    </message>
    <message>
        <source>USB KEY出厂默认PIN码为：</source>
        <translation>The USB KEY&apos;s factory default PIN is: </translation>
    </message>
    <message>
        <source>修改默认PIN码</source>
        <translation>Change the Default PIN</translation>
    </message>
    <message>
        <source>   为了您的账户资金安全，<byte value="xd"/>
<byte value="xd"/>
请在USB KEY键盘上修改PIN码，<byte value="xd"/>
<byte value="xd"/>
</source>
        <translation>   To keep the money in your account safe,

please change the PIN on the USB KEY&apos;s keypad.

</translation>
    </message>
    <message>
        <source>修改PIN码</source>
        <translation>Change PIN</translation>
    </message>
    <message>
        <source><byte value="xd"/>
<byte value="xd"/>
请您在USB KEY键盘上修改PIN码</source>
        <translation>

Please change your PIN on the USB KEY&apos;s keypad.</translation>
    </message>
    <message>
        <source>验证PIN码</source>
        <translation>Verify PIN</translation>
    </message>
    <message>
        <source>请求程序：%1</source>
        <translation>Asked by: %1</translation>
    </message>
    <message>
        <source>未知程序</source>
        <translation>an unknown program</translation>
    </message>
    <message>
        <source><byte value="xd"/>
<byte value="xd"/>
请您在USB KEY键盘上输入PIN码</source>
        <translation>

Please enter your PIN on the USB KEY&apos;s keypad.</translation>
    </message>
    <message>
        <source>交易签名</source>
        <translation>Sign Transaction</translation>
    </message>
    <message>
        <source><byte value="xd"/>
<byte value="xd"/>
请查看USB KEY屏幕显示内容，确认交易信息</source>
        <translation>

Please read what the USB KEY&apos;s screen shows and confirm the transaction.</translation>
    </message>
    <message>
        <source>*确认交易，按下“确认”键<byte value="xd"/>
*取消交易，按下“取消“键<byte value="xd"/>
*滚动查看交易信息，请按下上下箭头键。</source>
        <translation>*To confirm the transaction, press the &quot;Confirm&quot; key
*To cancel the transaction, press the &quot;Cancel&quot; key
*To scroll through the transaction, press the up and down arrow keys.</translation>
    </message>
</context>
<context>
    <name>qx::app::CMessageBox</name>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
</context>
<context>
    <name>qx::app::CMsgDlgBase</name>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>是</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>否</source>
        <translation>No</translation>
    </message>
</context>
<context>
    <name>qx::app::CResetUKeyDlg</name>
    <message>
        <source>重置/清空</source>
        <translation>Reset/Clear</translation>
    </message>
    <message>
        <source>重置会将USB Key内的证书信息全部删除，您将无法正常使用网银。如果您确定重置，请在完成后前往柜面办理证书恢复。</source>
        <translation>A reset deletes all the certificates on the USB Key, and online banking will no longer work. If you do reset it, go to a bank counter afterwards to have your certificates restored.</translation>
    </message>
    <message>
        <source>初始化</source>
        <translation>Initialize</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>重置USB Key将删除现有证书，是否继续？</source>
        <translation>Resetting the USB Key deletes the certificates on it. Do you want to continue?</translation>
    </message>
    <message>
        <source>初始化成功，请重新拔插USB KEY</source>
        <translation>The USB KEY has been initialized. Please unplug it and plug it in again.</translation>
    </message>
    <message>
        <source>初始化失败</source>
        <translation>The initialization failed.</translation>
    </message>
</context>
<context>
    <name>qx::app::CShowInfoDlg</name>
    <message>
        <source>确认</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>qx::app::CShowMsgDlg</name>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
</context>
<context>
    <name>qx::app::QXUKeyManagerDlg</name>
    <message>
        <source>请先选择需要操作的KEY设备</source>
        <translation>Please select a USB KEY first.</translation>
    </message>
    <message>
        <source>程序异常，修改失败</source>
        <translation>Program error: the change failed.</translation>
    </message>
    <message>
        <source>KEY名称修改成功</source>
        <translation>The key has been renamed.</translation>
    </message>
    <message>
        <source>请先选择证书</source>
        <translation>Please select a certificate first.</translation>
    </message>
    <message>
        <source>程序异常，查看证书失败</source>
        <translation>Program error: the certificate cannot be shown.</translation>
    </message>
    <message>
        <source>程序异常，PIN码失败</source>
        <translation>Program error: the PIN operation failed.</translation>
    </message>
    <message>
        <source>泰沃银行</source>
        <translation>Tavo Bank</translation>
    </message>
    <message>
        <source>USB KEY 用户管理工具</source>
        <translation>USB KEY User Manager</translation>
    </message>
    <message>
        <source>泰沃银行USB KEY用户管理工具</source>
        <translation>Tavo Bank USB KEY User Manager</translation>
    </message>
    <message>
        <source>用户管理工具</source>
        <translation>User Manager</translation>
    </message>
    <message>
        <source>修改KEY名称</source>
        <translation>Rename Key</translation>
    </message>
    <message>
        <source>修改PIN码</source>
        <translation>Change PIN</translation>
    </message>
    <message>
        <source>查看数字证书</source>
        <translation>View Certificate</translation>
    </message>
    <message>
        <source>重置/清空</source>
        <translation>Reset/Clear</translation>
    </message>
    <message>
        <source>安全须知</source>
        <translation>Security Notice</translation>
    </message>
    <message>
        <source>操作</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>证书管理</source>
        <translation>Certificates</translation>
    </message>
    <message>
        <source>无证书</source>
        <translation>No certificate</translation>
    </message>
</context>
<context>
    <name>qx::app::QXUKeyNameDlg</name>
    <message>
        <source>修改KEY名称</source>
        <translation>Rename Key</translation>
    </message>
    <message>
        <source>请输入KEY名称：</source>
        <translation>Key name:</translation>
    </message>
    <message>
        <source>确认</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>KEY名称不能为空</source>
        <translation>The key name cannot be empty.</translation>
    </message>
</context>
<context>
    <name>qx::app::QXUKeyNoticeDlg</name>
    <message>
        <source>1、认清网站。</source>
        <translation>1. Know the real site.</translation>
    </message>
    <message>
        <source>访问泰沃银行网站时，请认准网址%1，避免误入假冒网站。</source>
        <translation> When you visit Tavo Bank&apos;s web site, make sure the address is %1, so that you do not end up on a fake site.</translation>
    </message>
    <message>
        <source>2、妥善保管。为了更安全地使用网上银行，请妥善保管好您的USB KEY，不要随意交给他人使用。同时妥善设置您的PIN码，并需定期更换。</source>
        <translation>2. Keep it safe. To bank online more safely, keep your USB KEY in a safe place and do not let anyone else use it. Choose your PIN with care, too, and change it regularly.</translation>
    </message>
    <message>
        <source>3、用毕拔出。完成网上银行交易后，请您及时将USB KEY从计算机上拔出。</source>
        <translation>3. Unplug it after use. When you have finished your online banking, unplug your USB KEY from the computer at once.</translation>
    </message>
    <message>
        <source>4、定期杀毒。建议您安装杀毒软件和病毒防火墙并及时升级，定期查杀电脑病毒，保证计算机安全。</source>
        <translation>4. Scan for viruses regularly. Install antivirus software and a firewall and keep them up to date, and scan your computer for viruses regularly to keep it secure.</translation>
    </message>
    <message>
        <source>安全须知</source>
        <translation>Security Notice</translation>
    </message>
    <message>
        <source>关于正确使用USB KEY的安全须知</source>
        <translation>How to use your USB KEY safely</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>qx::app::StartFaults</name>
    <message>
        <source>设置文件有误，无法识别的内容已忽略，其余设置照常使用：</source>
        <translation>The settings files have errors: what could not be understood was ignored, and the other settings are used as usual:</translation>
    </message>
    <message>
        <source>%1 无法读取</source>
        <translation>%1 cannot be read</translation>
    </message>
    <message>
        <source>%1 第 %2 行</source>
        <translation>%1 line %2</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>USB KEY 用户管理工具无法启动，密钥设置文件有误：
%1
请重新安装本程序或与银行联系。</source>
        <translation>The USB KEY User Manager cannot start: the key settings file has errors:
%1
Please reinstall the program or contact your bank.</translation>
    </message>
</context>
</TS>
